// zelvane-devserver: the local stand-in for the hosted service.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "zelvane_core/async.hpp"
#include "zelvane_core/version.hpp"

#include "devserver/components.hpp"
#include "devserver/front_door.hpp"
#include "devserver/stop.hpp"
#include "devserver/tunnel_registry.hpp"

namespace {

// "/x=503:200:a:b" gives path "/x", status 503, delay 200 and body "a:b": two colons separate
// fields and later ones belong to the body. A body therefore needs a delay before it, if just 0,
// as in "/x=500:0:oops". The path ends at the first "=". A status or delay that is no number makes
// std::stoi throw, which main reports together with the ValidationError thrown here.
std::vector<devserver::Faults::HttpOverride> parse_http_faults(const std::vector<std::string>& rules) {
  // PATH=STATUS[:DELAY_MS][:BODY]
  std::vector<devserver::Faults::HttpOverride> out;
  for (const auto& rule : rules) {
    devserver::Faults::HttpOverride o;
    const auto eq = rule.find('=');
    if (eq == std::string::npos) throw CLI::ValidationError("--fail-http", "expected PATH=STATUS[:DELAY_MS][:BODY]");
    o.path = rule.substr(0, eq);
    std::string rest = rule.substr(eq + 1);
    const auto c1 = rest.find(':');
    o.status = std::stoi(rest.substr(0, c1));
    if (c1 != std::string::npos) {
      rest = rest.substr(c1 + 1);
      const auto c2 = rest.find(':');
      o.delay_ms = std::stoi(rest.substr(0, c2));
      if (c2 != std::string::npos) o.body = rest.substr(c2 + 1);
    }
    out.push_back(o);
  }
  return out;
}

// PATH=STATUS:FILE, for bodies that do not fit on a command line (any bytes, any size).
std::vector<devserver::Faults::HttpOverride> parse_http_file_faults(const std::vector<std::string>& rules) {
  std::vector<devserver::Faults::HttpOverride> out;
  for (const auto& rule : rules) {
    const auto eq = rule.find('=');
    // The colon is searched from the "=" on, so a colon in the path does not count. A missing "="
    // also yields npos, which lets the one test below cover both mistakes.
    const auto colon = eq == std::string::npos ? std::string::npos : rule.find(':', eq);
    if (colon == std::string::npos) throw CLI::ValidationError("--fail-http-file", "expected PATH=STATUS:FILE");
    devserver::Faults::HttpOverride o;
    o.path = rule.substr(0, eq);
    // For "/a=502:body.bin" eq is 2 and colon is 6, so three characters from index 3 are taken:
    // "502". The rest after that colon is the file name, further colons included.
    o.status = std::stoi(rule.substr(eq + 1, colon - eq - 1));
    std::ifstream file(rule.substr(colon + 1), std::ios::binary);
    if (!file) throw CLI::ValidationError("--fail-http-file", "cannot read " + rule.substr(colon + 1));
    // istreambuf_iterator reads raw bytes without skipping whitespace, and the binary mode above
    // keeps line ends as they are, so the body equals the file.
    o.body.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

// Runs in a fixed order: parse the command line, complete the options, build the services, start
// the three listeners, then run the event loop until a stop. It returns 2 for a bad fault rule, 1
// when something cannot be loaded or started, and 0 after a stop; command line errors return
// through CLI11_PARSE with the library's own codes.
int main(int argc, char** argv) {
  devserver::Options options;
  CLI::App app{
      "zelvane-devserver: a local stand-in for the zelvane service (REST API, device approval page,\n"
      "certificate authority, tunnel server, release feed)."};
  app.set_version_flag("-V,--version", "zelvane-devserver " ZELVANE_VERSION_STRING);
  // CLI11 writes through references while parsing, so the variables bound below must stay alive
  // until then. This one starts as the built-in folder so that the help can show it, and is copied
  // back into options after parsing.
  std::string data_dir = options.data_dir.string();
  // Empty means the option was not given: the code after parsing tests for that and then leaves
  // the default in place.
  std::string config_file, release_dir, tunnel_secret, tls_cert, tls_key, ca_dir;
  std::vector<std::string> http_faults;
  std::vector<std::string> http_file_faults;
  app.add_option("--data-dir", data_dir, "Folder for the CA, sessions and other state")->capture_default_str();
  // No default is captured here because it depends on --data-dir, which is not known until parsing
  // is over.
  app.add_option("--ca-dir", ca_dir,
                 "Folder of the CA's ca.pem and ca.key, created when empty; tunnel servers that share it trust each "
                 "other's client certificates (default: ca in the --data-dir)");
  app.add_option("--config", config_file, "JSON file with accounts and their domains")->check(CLI::ExistingFile);
  app.add_option("--http-address", options.http_address, "Address of the HTTP API")->capture_default_str();
  app.add_option("--http-port", options.http_port, "Port of the HTTP API (0 = any free port)")->capture_default_str();
  app.add_flag("--https", options.https,
               "Serve the HTTP API over TLS, with a certificate from the devserver's CA for --http-address");
  auto* cert_option =
      app.add_option("--tls-cert", tls_cert, "PEM certificate chain for the HTTPS API (implies --https)")
          ->check(CLI::ExistingFile);
  auto* key_option = app.add_option("--tls-key", tls_key, "PEM private key of --tls-cert")->check(CLI::ExistingFile);
  // The dependency is declared both ways, so a certificate without a key, or a key without a
  // certificate, is already refused during parsing. The code further down can then test tls_cert
  // alone.
  cert_option->needs(key_option);
  key_option->needs(cert_option);
  app.add_option("--tunnel-address", options.tunnel_address, "Address of the TLS tunnel server")->capture_default_str();
  app.add_option("--tunnel-port", options.tunnel_port, "Port of the TLS tunnel server")->capture_default_str();
  // Left without a captured default for the same reason as --ca-dir: it follows --http-address,
  // and is filled in after parsing.
  app.add_option("--public-http-address", options.public_http_address,
                 "Address of the public HTTP front door that routes by Host name to the tunnel of that domain "
                 "(default: the --http-address)");
  app.add_option("--public-http-port", options.public_http_port,
                 "Port of the public HTTP front door (0 = any free port)")
      ->capture_default_str();
  app.add_option("--max-tunnel-connections", options.max_tunnel_connections,
                 "Public connections per tunnel at once, waiting or forwarded; further ones are closed on arrival")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--warm-idle-timeout", options.warm_idle_timeout_s,
                 "Seconds a forwarded connection opened ahead may wait for its Accept before it is closed")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  // Zero is accepted here, while the connection and visitor limits around it must be positive.
  app.add_option("--max-warm-per-tunnel", options.max_warm_per_tunnel,
                 "Forwarded connections per tunnel waiting for their Accept at once, within "
                 "--max-tunnel-connections; a newer one past either is closed")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--max-visitors-per-tunnel", options.max_visitors_per_tunnel,
                 "Front-door visitors joined to one tunnel at once; further ones get 503 Service Unavailable")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--max-visitors", options.max_visitors,
                 "Front-door visitors joined at once in all; further ones get 503 Service Unavailable")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--visitor-idle-timeout", options.visitor_idle_timeout_s,
                 "Seconds without a byte either way after which a front-door visitor is closed, both sides")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--visitor-min-rate", options.visitor_min_rate,
                 "Bytes/s a front-door visitor must keep up while it sends and the service sends nothing back: "
                 "past --visitor-min-rate-grace, each byte buys 1/RATE s more of waiting for the visitor; a "
                 "visitor that falls behind is closed (0 = no such rule)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--visitor-min-rate-grace", options.visitor_min_rate_grace_s,
                 "Seconds of waiting for a sending visitor's bytes allowed before --visitor-min-rate applies")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  // The flag can only switch something on, so it is held negated here and turned into
  // options.early_data after parsing.
  bool no_early_data = false;
  app.add_flag("--no-early-data", no_early_data,
               "Take no TLS 1.3 early data: tunnel clients send Accept after the resumed handshake, not within it");
  app.add_option("--tunnel-secret", tunnel_secret, "Shared secret tunnel clients must answer a challenge with");
  app.add_option("--release-dir", release_dir, "Folder of releases served as a GitHub-style release feed");
  app.add_option("--device-code-ttl", options.device_code_ttl_s, "Lifetime of device codes in seconds")
      ->capture_default_str();
  app.add_option("--max-pending-codes", options.max_pending_codes,
                 "Device codes kept at once; further device logins are refused with 429 until some are used or expire")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--max-pending-codes-per-address", options.max_pending_codes_per_address,
                 "Device codes waiting for approval that one client address may hold; its further device logins "
                 "are refused with 429")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--poll-interval", options.poll_interval_s, "Polling interval told to clients, in seconds")
      ->capture_default_str();
  app.add_option("--token-ttl", options.token_ttl_s, "Session lifetime in seconds")->capture_default_str();
  app.add_flag("--auto-approve", options.auto_approve, "Approve device codes without the approval page");
  app.add_option("--stop-grace", options.stop_grace_s,
                 "Seconds running connections get to finish after SIGINT or SIGTERM, once the listeners are closed; "
                 "a second signal ends them at once")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  // The group has its own heading in the help, but its options are given on the command line like
  // the others, without a prefix.
  auto* faults = app.add_option_group("Fault injection", "Make the server misbehave on purpose (tests only)");
  // CLI11 just collects the raw rules, and repeated uses add up in the vector. Their inner format
  // is checked after parsing, by parse_http_faults and parse_http_file_faults.
  faults->add_option("--fail-http", http_faults,
                     "Answer PATH with STATUS, after DELAY_MS, with BODY: PATH=STATUS[:DELAY_MS][:BODY]");
  faults->add_option("--fail-http-file", http_file_faults,
                     "Answer PATH with STATUS and the bytes of FILE as the body: PATH=STATUS:FILE");
  faults->add_option(
      "--tunnel-fault", options.faults.tunnel,
      "Tunnel misbehaviour: error-hello, heartbeat-first, silent, expired-alert, close-mid-transfer, connection-flood, "
      "close-after-hello, refuse-every-other-certificate, reject-early-data");
  faults->add_option("--refuse-domain", options.faults.refused_domains,
                     "Answer the Hello for DOMAIN with an Error (repeatable)");
  faults
      ->add_option("--claim-timeout", options.timings.claim_timeout_s,
                   "Seconds a public connection waits for its Accept before it is dropped")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  faults
      ->add_option("--handshake-timeout", options.timings.handshake_timeout_s,
                   "Seconds a tunnel connection has for its TLS handshake, and then for its first message")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  faults
      ->add_option("--heartbeat-interval", options.timings.heartbeat_interval_s,
                   "Seconds between Heartbeat messages on a control connection")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  faults
      ->add_option("--linger", options.timings.linger_s,
                   "Seconds a refused tunnel connection is drained before it is closed")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  faults
      ->add_option("--request-head-timeout", options.timings.request_head_timeout_s,
                   "Seconds a front-door visitor has to send its request head")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  // The upper limits of the three keepalive options match what Linux accepts for these socket
  // options: 32767 seconds for idle time and interval, 127 for the probes. With idle 10, interval
  // 5 and 3 probes, a silent peer is given up after 10 + 5 * 3 = 25 seconds.
  faults
      ->add_option("--keepalive-idle", options.timings.keepalive_idle_s,
                   "Seconds of TCP keepalive idle time on tunnel and front-door sockets; idle + interval * probes "
                   "is also the bound for a peer that answers nothing")
      ->capture_default_str()
      ->check(CLI::Range(1, 32767));
  faults
      ->add_option("--keepalive-interval", options.timings.keepalive_interval_s, "Seconds between TCP keepalive probes")
      ->capture_default_str()
      ->check(CLI::Range(1, 32767));
  faults
      ->add_option("--keepalive-probes", options.timings.keepalive_probes, "Unanswered keepalive probes before the end")
      ->capture_default_str()
      ->check(CLI::Range(1, 127));
  // Returns from main on a parse error, and also after --help or --version. The bound variables
  // hold the user's values from here on, so whatever derives one option from another has to come
  // later.
  CLI11_PARSE(app, argc, argv);

  // The rules are parsed outside CLI11_PARSE, so their exceptions need a handler of their own.
  // std::exception covers both CLI::ValidationError and what std::stoi throws for text that is no
  // number or does not fit an int.
  try {
    options.faults.http = parse_http_faults(http_faults);
    // Rules with a file are placed after the inline ones, whatever their order on the command
    // line. Moving them avoids a second copy of large bodies.
    for (auto& fault : parse_http_file_faults(http_file_faults)) options.faults.http.push_back(std::move(fault));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zelvane-devserver: invalid --fail-http: %s\n", e.what());
    return 2;
  }
  options.data_dir = data_dir;
  options.early_data = !no_early_data;
  // Must follow parsing: with --http-address alone, the front door takes over that address too.
  if (options.public_http_address.empty()) options.public_http_address = options.http_address;
  if (!release_dir.empty()) options.release_dir = release_dir;
  if (!tunnel_secret.empty()) options.tunnel_secret = tunnel_secret;
  // The key is certain to be present here, as the two options need each other. Setting https makes
  // the certificate imply TLS and also switches the scheme in the ready line.
  if (!tls_cert.empty()) {
    options.https = true;
    options.tls_cert = tls_cert;
    options.tls_key = tls_key;
  }

  devserver::Services services;
  // This is a copy, so changes to options have to be made above this line to reach the components
  // started below.
  services.options = options;
  if (!config_file.empty()) {
    auto config = devserver::load_config(config_file);
    if (!config) {
      std::fprintf(stderr, "zelvane-devserver: %s\n", config.error().c_str());
      return 1;
    }
    services.config = std::move(*config);
  } else {
    services.config = devserver::default_config();
  }
  std::error_code ec;
  // An existing folder is no error. This comes before the certificate authority is loaded because
  // its default folder lies inside this one.
  std::filesystem::create_directories(options.data_dir, ec);
  if (ec) {
    std::fprintf(stderr, "zelvane-devserver: cannot create %s: %s\n", options.data_dir.c_str(), ec.message().c_str());
    return 1;
  }
  // With --data-dir state the CA folder is state/ca. A relative --ca-dir is taken from the working
  // directory, not from the data folder.
  auto ca = devserver::Ca::load_or_create(ca_dir.empty() ? options.data_dir / "ca" : std::filesystem::path(ca_dir));
  if (!ca) {
    std::fprintf(stderr, "zelvane-devserver: certificate authority: %s\n", ca.error().c_str());
    return 1;
  }
  services.ca = *ca;
  // Created before the first start call, since the three of them receive the same services and
  // with it this one registry.
  services.tunnels = std::make_shared<devserver::TunnelRegistry>();

  // Declared after services, so it is destroyed first, and handlers still queued in it go away
  // while services exists. Starting a listener only queues asynchronous work; its handlers run
  // once the threads below call run.
  boost::asio::io_context io;
  auto http_port = devserver::start_http(io, services);
  if (!http_port) {
    std::fprintf(stderr, "zelvane-devserver: HTTP server: %s\n", http_port.error().c_str());
    return 1;
  }
  if (auto tunnel = devserver::start_tunnel(io, services); !tunnel) {
    std::fprintf(stderr, "zelvane-devserver: tunnel server: %s\n", tunnel.error().c_str());
    return 1;
  }
  auto public_port = devserver::start_front_door(io, services);
  if (!public_port) {
    std::fprintf(stderr, "zelvane-devserver: public HTTP front door: %s\n", public_port.error().c_str());
    return 1;
  }
  // SIGINT or SIGTERM: an orderly stop (devserver/src/stop.cpp); a second one ends the connections at once.
  // The signal set lives on a strand: its handler and the cancel after the stop never run at once.
  auto signal_strand = boost::asio::make_strand(io);
  // From this line on a signal no longer kills the process: Boost.Asio keeps it until a wait picks
  // it up, even if it arrives before async_wait is called. Both signals keep their default effect
  // during the startup above.
  boost::asio::signal_set signals(signal_strand, SIGINT, SIGTERM);
  // The callback cancels the pending signal wait, which would otherwise count as outstanding work
  // and keep the event loop from running dry. It posts to the strand because a signal_set must not
  // be used from two threads at once. It holds references to locals of main, so the threads have
  // to be joined before those go out of scope.
  auto stopping = std::make_shared<devserver::Stopping>(services.tasks, options.stop_grace_s, [&] {
    boost::asio::post(signal_strand, [&signals] { signals.cancel(); });
  });
  // A named std::function, since the handler has to pass itself to the next async_wait, which a
  // plain auto lambda cannot do by its own name. It is captured by reference and must live as long
  // as waits can complete.
  std::function<void(const boost::system::error_code&, int)> on_signal = [&](const boost::system::error_code& failed,
                                                                             int) {
    // A cancelled wait arrives here with an error; returning without a new wait ends the chain.
    if (failed) return;
    // Each async_wait delivers one signal, so a second one is noticed only if the wait is armed
    // again. begin decides that with its result.
    if (stopping->begin(io)) signals.async_wait(on_signal);
  };
  signals.async_wait(on_signal);

  // Printed after the three start calls have succeeded, so a script may take this line as the sign
  // to connect. The API and front door ports come from the start calls, because port 0 lets the
  // system choose. Errors go to stderr and stay out of this output.
  std::printf("zelvane-devserver ready: api=%s://%s:%u/api/v1 tunnel=%s:%u public=http://%s:%u\n",
              options.https ? "https" : "http", options.http_address.c_str(), static_cast<unsigned>(*http_port),
              options.tunnel_address.c_str(), static_cast<unsigned>(options.tunnel_port),
              options.public_http_address.c_str(), static_cast<unsigned>(*public_port));
  // stdout is usually fully buffered when it is a pipe or a file, so without the flush a waiting
  // parent process would not see the line while the server runs.
  std::fflush(stdout);

  std::vector<std::thread> threads;
  // hardware_concurrency may return 0 when the count is unknown; 0 and 1 both become 2, and 8
  // stays 8.
  const unsigned thread_count = std::max(2u, std::thread::hardware_concurrency());
  // Each thread holds its own shared_ptr to stopping but just a reference to io, which is valid
  // because of the joins below.
  for (unsigned i = 0; i < thread_count; ++i) threads.emplace_back([&io, stopping] { stopping->run(io); });
  // Gets the same thread_count as the loop above, so the number it is told matches the threads
  // started.
  stopping->wait(io, thread_count);
  // Needed before main returns: destroying a joinable std::thread terminates the process, and
  // handlers on these threads use locals of main.
  for (auto& t : threads) t.join();
  // Comes after the joins, when the event loop threads can no longer hand over new blocking work.
  zelvane_core::async::wait_blocking_idle(std::chrono::seconds(5));
  return 0;
}
