// Starting tinyproxy, danted, microsocks and HAProxy for tests.
#include "proxy_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "test_support/temp_home.hpp"

namespace zelvane_test {
namespace {

using namespace std::chrono_literals;

// Makes a single connection attempt and closes it at once; the repeating is left to start().
bool accepts(const std::string& address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return open;
}

std::string find_program(const std::string& program) {
  // The shell looks the name up in PATH. It becomes part of the command text unquoted, so it has
  // to be a plain program name.
  const auto found = test_support::run({"sh", "-c", "command -v " + program});
  return found.exit_code == 0 ? found.out.substr(0, found.out.find('\n')) : "";
}

}  // namespace

std::optional<std::string> missing_program(const std::string& program) {
  // An empty result means that a test can go ahead; otherwise the text serves as its skip message.
  if (!find_program(program).empty()) return std::nullopt;
  return program + " is not installed (scripts/setup installs it)";
}

// Picks the address and creates the directory, but runs nothing: each factory first writes its
// configuration there, if it has one, and then calls start().
ProxyServer::ProxyServer(std::uint16_t port)
    : address_(test_support::free_loopback_address(port)), port_(port), dir_(test_support::make_temp_dir("proxy")) {}

ProxyServer::~ProxyServer() {
  // The process goes first, since its configuration lives in the directory removed below.
  process_.reset();
  std::error_code ec;
  // The overload with an error code reports failure without throwing, which a destructor must not
  // do.
  std::filesystem::remove_all(dir_, ec);
}

// Credentials are inserted as given, in the form user:password; without them the "@" is left out
// too, so the result can also be compared with messages that hide the password.
std::string ProxyServer::url(const std::string& scheme, const std::string& credentials) const {
  return scheme + "://" + (credentials.empty() ? "" : credentials + "@") + address_ + ":" + std::to_string(port_);
}

// Needs the process that start() creates, so it must not be called before that.
std::string ProxyServer::log() const {
  return process_->out() + process_->err();
}

// Runs `argv` and waits until the port accepts connections.
void ProxyServer::start(const std::vector<std::string>& argv) {
  process_ = std::make_unique<test_support::Background>(argv);
  // Up to 200 tries with 25 ms between them give the program about five seconds; one that has
  // already exited ends the wait early.
  for (int i = 0; i < 200; ++i, std::this_thread::sleep_for(25ms)) {
    if (accepts(address_, port_)) return;
    if (process_->wait(0ms)) break;
  }
  throw std::runtime_error(argv.front() + " did not start: " + log());
}

std::unique_ptr<ProxyServer> ProxyServer::tinyproxy(const std::string& basic_auth, bool deny_loopback) {
  std::unique_ptr<ProxyServer> server(new ProxyServer(8888));
  const auto config = server->dir_ / "tinyproxy.conf";
  std::ofstream out(config);
  // Bind sets the source address of outgoing connections, so the tunnel server sees the proxy's
  // own address as its peer.
  out << "Port " << server->port_ << "\nListen " << server->address_ << "\nBind " << server->address_
      << "\nTimeout 60\nLogLevel Connect\nMaxClients 50\n";
  if (!basic_auth.empty()) out << "BasicAuth " << basic_auth << "\n";
  if (deny_loopback) out << "Deny 127.0.0.0/8\n";
  // Closing flushes the text to disk before the program reads it.
  out.close();
  server->start({find_program("tinyproxy"), "-d", "-c", config.string()});
  return server;
}

std::unique_ptr<ProxyServer> ProxyServer::danted() {
  std::unique_ptr<ProxyServer> server(new ProxyServer(1080));
  const auto config = server->dir_ / "danted.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // start. The external address plays the part of Bind in tinyproxy.
  std::ofstream(config) << "logoutput: stderr\n"
                        << "internal: " << server->address_ << " port = " << server->port_ << "\n"
                        << "external: " << server->address_ << "\n"
                        << "clientmethod: none\nsocksmethod: none\n"
                        << "user.privileged: root\nuser.unprivileged: nobody\n"
                        << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: connect disconnect\n}\n"
                        << "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: connect disconnect\n}\n";
  server->start({find_program("danted"), "-f", config.string(), "-p", (server->dir_ / "danted.pid").string()});
  return server;
}

std::unique_ptr<ProxyServer> ProxyServer::microsocks(const std::string& user, const std::string& password) {
  std::unique_ptr<ProxyServer> server(new ProxyServer(1080));
  // Here -b sets the outgoing source address, and the settings go on the command line, so no file
  // is needed.
  server->start({find_program("microsocks"), "-i", server->address_, "-p", std::to_string(server->port_), "-b",
                 server->address_, "-u", user, "-P", password});
  return server;
}

std::unique_ptr<ProxyServer> ProxyServer::haproxy_sni(const std::map<std::string, std::string>& routes) {
  std::unique_ptr<ProxyServer> server(new ProxyServer(8443));
  const auto config = server->dir_ / "haproxy.cfg";
  std::ofstream out(config);
  // In tcp mode the TLS stream passes through undecrypted. The inspect delay holds a connection
  // for up to 5 seconds until its ClientHello arrives, because the server name is read from there.
  // There is no default backend, so a name without a route gets its connection closed.
  out << "global\n  log stderr format raw local0 info\n"
      << "defaults\n  mode tcp\n  log global\n  option tcplog\n"
      << "  timeout connect 5s\n  timeout client 60s\n  timeout server 60s\n"
      << "frontend tunnel\n  bind " << server->address_ << ":8443\n"
      << "  tcp-request inspect-delay 5s\n"
      << "  tcp-request content accept if { req.ssl_hello_type 1 }\n";
  // Both loops walk the same sorted map, so the numbers agree: with app.localhost and
  // two.localhost, b0 serves the first and b1 the second in either loop.
  int n = 0;
  for (const auto& [name, backend] : routes)
    out << "  use_backend b" << n++ << " if { req.ssl_sni -i " << name << " }\n";
  n = 0;
  for (const auto& [name, backend] : routes) {
    out << "backend b" << n++ << "\n  source " << server->address_ << "\n  server s " << backend << "\n";
  }
  out.close();
  server->start({find_program("haproxy"), "-db", "-f", config.string()});
  return server;
}

}  // namespace zelvane_test
