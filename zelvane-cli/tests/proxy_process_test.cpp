// `zelvane mirror` on the networks users have: the tunnel through real HTTP
// and SOCKS5 proxies (tinyproxy, danted, microsocks) chosen by --proxy or the
// inherited environment, the proxy's refusals as the user sees them, the
// account API through the same proxy; and HAProxy in front of two tunnel
// servers, routing by TLS server name.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "account_fixture.hpp"
#include "proxy_servers.hpp"

using zelvane_test::Account;
using zelvane_test::ProxyServer;
using namespace std::chrono_literals;

namespace {

constexpr const char* k_password = "s3cret-Pa55";

// A local service on 127.0.0.1 that answers every connection with one HTTP
// page (socat, one child per visitor).
class LocalApp {
 public:
  LocalApp() : dir_(test_support::make_temp_dir("local-app")) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    port_ = ntohs(sa.sin_port);
    std::ofstream(dir_ / "reply") << "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: close\r\n\r\nbehind a proxy";
    // The request is read to its blank line first: closing with unread bytes
    // would reset the connection and could take the reply with it.
    std::ofstream(dir_ / "serve.sh")
        << "while IFS= read -r line; do [ \"$line\" = \"$(printf '\\r')\" ] && break; done\n"
        << "cat " << (dir_ / "reply").string() << "\n";
    process_ = std::make_unique<test_support::Background>(
        std::vector<std::string>{"socat", "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork",
                                 "SYSTEM:sh " + (dir_ / "serve.sh").string()});
    // Ready once it accepts (the probe closes at once; its script ends on end of input).
    for (int i = 0; i < 200 && !accepts(); ++i) std::this_thread::sleep_for(25ms);
  }
  ~LocalApp() {
    process_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::uint16_t port() const { return port_; }

 private:
  bool accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return open;
  }

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<test_support::Background> process_;
};

// The public port and the peer of the newest tunnel the devserver opened for `domain`.
struct Opened {
  int port = 0;
  std::string peer_address;
};
// Only a tunnel after the first `skip` ones counts: an earlier mirror's tunnel is
// closed, and the server's log may not show the newest line yet.
std::optional<Opened> newest_tunnel(const std::string& log, const std::string& domain, std::size_t skip = 0) {
  const std::regex pattern(domain + ": tunnel open on public port ([0-9]+) for ([0-9.]+):[0-9]+");
  std::optional<Opened> found;
  std::size_t seen = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), pattern), end; it != end; ++it) {
    if (++seen > skip) found = Opened{std::stoi((*it)[1]), (*it)[2]};
  }
  return found;
}

// How many tunnels the server has opened for `domain` so far.
std::size_t tunnels_opened(const std::string& log, const std::string& domain) {
  const std::regex pattern(domain + ": tunnel open on public port [0-9]+");
  return static_cast<std::size_t>(
      std::distance(std::sregex_iterator(log.begin(), log.end(), pattern), std::sregex_iterator()));
}

std::string fetch(const std::string& address, int port) {
  return test_support::run({"curl", "-s", "--noproxy", "*", "--max-time", "10",
                            "http://" + address + ":" + std::to_string(port) + "/"})
      .out;
}

// Starts `zelvane mirror` for `domain` and waits for its banner.
std::unique_ptr<test_support::Background> start_mirror(const Account& account, const LocalApp& app,
                                                       const std::string& domain, const std::vector<std::string>& flags,
                                                       const test_support::EnvMap& env) {
  std::vector<std::string> argv = {test_support::zelvane_bin().string(), "mirror", "-p", std::to_string(app.port())};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.push_back(domain);
  auto mirror = std::make_unique<test_support::Background>(argv, account.options(env));
  EXPECT_TRUE(mirror->wait_for_output("Press Ctrl+C to stop mirroring", 30s)) << mirror->out() << mirror->err();
  return mirror;
}

// Visits the service through the newest tunnel `server` opened for `domain`,
// and returns that tunnel.
std::optional<Opened> visit(test_support::DevServer& server, const std::string& domain, std::size_t earlier = 0) {
  std::optional<Opened> opened;
  for (int i = 0; i < 100 && !opened; ++i, std::this_thread::sleep_for(50ms)) {
    opened = newest_tunnel(server.process().err(), domain, earlier);
  }
  if (!opened) return std::nullopt;
  EXPECT_EQ(fetch(server.address(), opened->port), "behind a proxy");
  return opened;
}

// Runs `zelvane mirror` for app.localhost until the banner, visits the
// service through the tunnel, and returns the tunnel the server opened.
std::optional<Opened> mirror_and_visit(Account& account, const LocalApp& app, const std::vector<std::string>& flags,
                                       const test_support::EnvMap& env, std::string* output = nullptr) {
  const auto earlier = tunnels_opened(account.server().process().err(), "app.localhost");
  auto mirror = start_mirror(account, app, "app.localhost", flags, env);
  if (output) *output = mirror->out() + mirror->err();
  return visit(account.server(), "app.localhost", earlier);
}

// Environment of a mirror run: every proxy variable the developer's shell may
// have exported is cleared first, then `set` applies.
test_support::EnvMap proxy_env(const test_support::EnvMap& set) {
  test_support::EnvMap env;
  for (const char* name :
       {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY", "http_proxy", "HTTP_PROXY"}) {
    env[name] = "";
  }
  for (const auto& [k, v] : set) env[k] = v;
  return env;
}

}  // namespace

TEST(ProxyTunnel, ControlAndForwardedConnectionsGoThroughEachKindOfProxy) {
  for (const char* program : {"tinyproxy", "danted", "microsocks", "socat"}) {
    if (auto missing = zelvane_test::missing_program(program)) GTEST_SKIP() << *missing;
  }
  Account account;
  account.login();
  LocalApp app;
  const std::string dead_proxy = "http://" + test_support::free_loopback_address(8888) + ":8888";

  struct Case {
    const char* name;
    std::function<std::unique_ptr<ProxyServer>()> start;
    // The --proxy flags and the environment for a proxy at `url(scheme, credentials)`.
    std::function<std::pair<std::vector<std::string>, test_support::EnvMap>(const ProxyServer&)> settings;
    bool logs_connect;  // tinyproxy logs each CONNECT request line
  };
  const std::string credentials = std::string("ann:") + k_password;
  const Case cases[] = {
      {"HTTPS_PROXY, tinyproxy", [] { return ProxyServer::tinyproxy(); },
       [](const ProxyServer& p) {
         return std::make_pair(std::vector<std::string>{}, proxy_env({{"HTTPS_PROXY", p.url("http")}}));
       },
       true},
      {"https_proxy without a scheme", [] { return ProxyServer::tinyproxy(); },
       [](const ProxyServer& p) {
         return std::make_pair(std::vector<std::string>{},
                               proxy_env({{"https_proxy", p.address() + ":" + std::to_string(p.port())}}));
       },
       true},
      {"--proxy with Basic authorisation over HTTPS_PROXY",
       [] { return ProxyServer::tinyproxy(std::string("ann ") + k_password); },
       [&](const ProxyServer& p) {
         return std::make_pair(std::vector<std::string>{"--proxy", p.url("http", credentials)},
                               proxy_env({{"HTTPS_PROXY", dead_proxy}}));
       },
       true},
      {"ALL_PROXY, SOCKS5 through danted", [] { return ProxyServer::danted(); },
       [](const ProxyServer& p) {
         return std::make_pair(std::vector<std::string>{}, proxy_env({{"ALL_PROXY", p.url("socks5")}}));
       },
       false},
      {"--proxy socks5h with user and password, microsocks", [] { return ProxyServer::microsocks("ann", k_password); },
       [&](const ProxyServer& p) {
         return std::make_pair(std::vector<std::string>{"--proxy", p.url("socks5h", credentials)}, proxy_env({}));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = c.start();
    const auto [flags, env] = c.settings(*proxy);
    std::string output;
    const auto opened = mirror_and_visit(account, app, flags, env, &output);
    ASSERT_TRUE(opened) << account.server().process().err();
    // The server saw the control connection and the forwarded one come from the proxy.
    EXPECT_EQ(opened->peer_address, proxy->address());
    EXPECT_NE(account.server().process().err().find("accepted by " + proxy->address() + ":"), std::string::npos)
        << account.server().process().err();
    if (c.logs_connect) {
      EXPECT_NE(proxy->log().find("CONNECT " + account.server().address() + ":8443"), std::string::npos)
          << proxy->log();
    }
    EXPECT_EQ(output.find(k_password), std::string::npos) << output;
  }
}

TEST(ProxyTunnel, NoProxyAndDotEnvFilesLeaveTheConnectionDirect) {
  if (auto missing = zelvane_test::missing_program("socat")) GTEST_SKIP() << *missing;
  Account account;
  account.login();
  LocalApp app;
  const std::string dead_proxy = "http://" + test_support::free_loopback_address(8888) + ":8888";
  // A proxy in .env.local is not the user's network: only the inherited
  // environment counts. (libcurl reads the process environment itself, so
  // ALL_PROXY there would reach the plain-HTTP account API; HTTPS_PROXY does not.)
  account.home().write(".env.local", account.server().env_local() + "HTTPS_PROXY=" + dead_proxy + "\n");

  struct Case {
    const char* name;
    test_support::EnvMap env;
  };
  const Case cases[] = {
      {"proxy only in .env.local", proxy_env({})},
      {"NO_PROXY names the address",
       proxy_env({{"HTTPS_PROXY", dead_proxy}, {"NO_PROXY", account.server().address()}})},
      {"no_proxy range", proxy_env({{"https_proxy", dead_proxy}, {"no_proxy", "example.org, 127.0.0.0/8"}})},
      {"NO_PROXY=*", proxy_env({{"ALL_PROXY", dead_proxy}, {"NO_PROXY", "*"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = mirror_and_visit(account, app, {}, c.env);
    ASSERT_TRUE(opened) << account.server().process().err();
  }
  // An empty --proxy turns a proxy of the environment off.
  const auto opened = mirror_and_visit(account, app, {"--proxy", ""}, proxy_env({{"HTTPS_PROXY", dead_proxy}}));
  EXPECT_TRUE(opened);
}

TEST(ProxyTunnel, RefusalsNameTheProxyAndItsAnswerButNeverThePassword) {
  for (const char* program : {"tinyproxy", "microsocks"}) {
    if (auto missing = zelvane_test::missing_program(program)) GTEST_SKIP() << *missing;
  }
  Account account;
  account.login();
  const std::string target = account.server().address() + ":8443";
  const std::string dead_address = test_support::free_loopback_address(8888);
  const std::string wrong = "ann:hunter2";

  struct Case {
    const char* name;
    std::function<std::unique_ptr<ProxyServer>()> start;  // nothing: no proxy runs
    std::function<std::pair<std::vector<std::string>, test_support::EnvMap>(const ProxyServer*)> settings;
    std::function<std::string(const ProxyServer*)> message;  // the text after "TCP connect error: "
  };
  // --proxy with a password is warned about: the process list shows it to every local user.
  const std::string warning =
      "Warning: the --proxy URL holds a password, which every local user can read in the process list; set it in "
      "HTTPS_PROXY or ALL_PROXY instead\n";
  const Case cases[] = {
      {"wrong password", [] { return ProxyServer::tinyproxy(std::string("ann ") + k_password); },
       [&](const ProxyServer* p) {
         return std::make_pair(std::vector<std::string>{"--proxy", p->url("http", wrong)}, proxy_env({}));
       },
       [&](const ProxyServer* p) {
         return "proxy " + p->url("http") + " refused CONNECT to " + target + ": HTTP/1.0 401 Unauthorized";
       }},
      {"no credentials for a proxy that wants them",
       [] { return ProxyServer::tinyproxy(std::string("ann ") + k_password); },
       [&](const ProxyServer* p) {
         return std::make_pair(std::vector<std::string>{}, proxy_env({{"HTTPS_PROXY", p->url("http")}}));
       },
       [&](const ProxyServer* p) {
         return "proxy " + p->url("http") + " refused CONNECT to " + target +
                ": HTTP/1.0 407 Proxy Authentication Required";
       }},
      {"a deny rule", [] { return ProxyServer::tinyproxy("", true); },
       [&](const ProxyServer* p) {
         return std::make_pair(std::vector<std::string>{"--proxy", p->url("http", "ann:hunter2")}, proxy_env({}));
       },
       [&](const ProxyServer* p) {
         return "proxy " + p->url("http") + " refused CONNECT to " + target + ": HTTP/1.0 403 Access denied";
       }},
      {"SOCKS5 wrong password", [] { return ProxyServer::microsocks("ann", k_password); },
       [&](const ProxyServer* p) {
         return std::make_pair(std::vector<std::string>{}, proxy_env({{"ALL_PROXY", p->url("socks5h", wrong)}}));
       },
       [](const ProxyServer* p) { return "proxy " + p->url("socks5h") + " refused the user name and password"; }},
      {"nothing listening", [] { return std::unique_ptr<ProxyServer>(); },
       [&](const ProxyServer*) {
         return std::make_pair(std::vector<std::string>{},
                               proxy_env({{"HTTPS_PROXY", "http://" + wrong + "@" + dead_address + ":8888"}}));
       },
       [&](const ProxyServer*) {
         return "proxy http://" + dead_address + ":8888 unreachable: Connection refused (os error 111)";
       }},
      {"an HTTPS proxy URL", [] { return std::unique_ptr<ProxyServer>(); },
       [&](const ProxyServer*) {
         return std::make_pair(std::vector<std::string>{},
                               proxy_env({{"HTTPS_PROXY", "https://" + wrong + "@proxy.example:443"}}));
       },
       [](const ProxyServer*) {
         return std::string(
             "invalid proxy URL in HTTPS_PROXY: HTTPS proxies are not supported; use an http:// proxy URL");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = c.start();
    const auto [flags, env] = c.settings(proxy.get());
    std::vector<std::string> args = {"mirror", "-p", "9"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back("app.localhost");
    const auto result = account.zelvane(args, env);
    EXPECT_EQ(result.exit_code, 1);
    const bool password_flag = !flags.empty() && flags[1].find(':', flags[1].find("://") + 3) < flags[1].find('@');
    EXPECT_EQ(result.err, (password_flag ? warning : std::string()) +
                              "Failed to start mirror: An unexpected error occurred: TCP connect error: " +
                              c.message(proxy.get()) + "\n");
    EXPECT_EQ((result.out + result.err).find("hunter2"), std::string::npos);
    EXPECT_EQ(account.server().process().err().find("tunnel open"), std::string::npos);
  }

  // A --proxy the tunnel cannot use is a command-line error, and its text leaves the password out.
  const auto result =
      account.zelvane({"mirror", "-p", "9", "--proxy", "ftp://" + wrong + "@proxy:21", "app.localhost"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.err.find("unsupported proxy scheme 'ftp'"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("hunter2"), std::string::npos) << result.err;
}

// With --reconnect, a proxy that wants credentials (407), refuses the
// password (tinyproxy answers 401) or forbids the client (403) ends the mirror
// after one attempt: every retry would get the same answer.
TEST(ProxyTunnel, ReconnectGivesUpOnAProxyThatRefusesTheClient) {
  if (auto missing = zelvane_test::missing_program("tinyproxy")) GTEST_SKIP() << *missing;
  Account account;
  account.login();
  const std::string target = account.server().address() + ":8443";
  struct Case {
    const char* name;
    std::function<std::unique_ptr<ProxyServer>()> start;
    std::function<test_support::EnvMap(const ProxyServer&)> env;
    const char* answer;
  };
  const Case cases[] = {
      {"407: no credentials", [] { return ProxyServer::tinyproxy(std::string("ann ") + k_password); },
       [](const ProxyServer& p) {
         return proxy_env({{"HTTPS_PROXY", p.url("http")}});
       },
       "HTTP/1.0 407 Proxy Authentication Required"},
      {"401: a wrong password", [] { return ProxyServer::tinyproxy(std::string("ann ") + k_password); },
       [](const ProxyServer& p) {
         return proxy_env({{"HTTPS_PROXY", p.url("http", "ann:hunter2")}});
       },
       "HTTP/1.0 401 Unauthorized"},
      {"403: a deny rule", [] { return ProxyServer::tinyproxy("", true); },
       [](const ProxyServer& p) {
         return proxy_env({{"ALL_PROXY", p.url("http")}});
       },
       "HTTP/1.0 403 Access denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = c.start();
    const auto result =
        account.zelvane({"mirror", "--reconnect", "--plain", "-p", "9", "app.localhost"}, c.env(*proxy));
    ASSERT_FALSE(result.timed_out) << "mirror --reconnect kept retrying: " << result.err;
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Failed to start mirror: An unexpected error occurred: TCP connect error: proxy " +
                              proxy->url("http") + " refused CONNECT to " + target + ": " + c.answer + "\n");
    EXPECT_EQ(result.err.find("Tunnel down"), std::string::npos);
    EXPECT_EQ(result.err.find("hunter2"), std::string::npos);
  }
}

TEST(ProxyTunnel, AccountApiGoesThroughTheSameProxy) {
  if (auto missing = zelvane_test::missing_program("tinyproxy")) GTEST_SKIP() << *missing;
  Account account;
  account.login();
  auto proxy = ProxyServer::tinyproxy();
  // libcurl takes http_proxy for the plain-HTTP API of the devserver.
  const auto result = account.zelvane({"status"}, proxy_env({{"http_proxy", proxy->url("http")}}));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("app.localhost"), std::string::npos) << result.out;
  EXPECT_NE(proxy->log().find("GET " + account.server().api_url()), std::string::npos) << proxy->log();
}

TEST(FrontProxy, RoutesEachDomainByServerNameToItsOwnTunnelServer) {
  for (const char* program : {"haproxy", "socat"}) {
    if (auto missing = zelvane_test::missing_program(program)) GTEST_SKIP() << *missing;
  }
  // Both tunnel servers trust one CA; the first one to start creates it.
  const auto shared = test_support::make_temp_dir("front-proxy");
  const auto ca_dir = (shared / "ca").string();
  auto write_config = [&shared](const std::string& name, const std::string& domains) {
    const auto path = shared / name;
    std::ofstream(path) << R"({"accounts": [{"id": "user-demo", "email": "demo@zelvane.localhost", "name": "Demo User",
                              "plan": "Developer", "domains": [)"
                        << domains << "]}]}";
    return path.string();
  };
  // The first server is also the account API: it issues certificates for every domain of the account.
  const auto all =
      write_config("all.json", R"({"name": "app.localhost"}, {"name": "two.localhost"}, {"name": "three.localhost"})");
  const auto two = write_config("two.json", R"({"name": "two.localhost"})");
  Account account({"--auto-approve", "--ca-dir", ca_dir, "--config", all, "--tunnel-port", "9443"});
  test_support::DevServer second({"--ca-dir", ca_dir, "--config", two, "--tunnel-port", "9443"});
  auto front = ProxyServer::haproxy_sni(
      {{"app.localhost", account.server().address() + ":9443"}, {"two.localhost", second.address() + ":9443"}});
  account.home().write(".env.local", account.server().env_local() + "MIRROR_HOST=" + front->address() + "\n");
  account.login();
  LocalApp app;

  // Both tunnels at once, through the one front address, each on its own server.
  auto first_mirror = start_mirror(account, app, "app.localhost", {}, proxy_env({}));
  auto second_mirror = start_mirror(account, app, "two.localhost", {}, proxy_env({}));
  const auto first_tunnel = visit(account.server(), "app.localhost");
  const auto second_tunnel = visit(second, "two.localhost");
  ASSERT_TRUE(first_tunnel) << account.server().process().err();
  ASSERT_TRUE(second_tunnel) << second.process().err();
  EXPECT_EQ(first_tunnel->peer_address, front->address());
  EXPECT_EQ(second_tunnel->peer_address, front->address());
  EXPECT_EQ(account.server().process().err().find("two.localhost: tunnel open"), std::string::npos);
  EXPECT_EQ(second.process().err().find("app.localhost: tunnel open"), std::string::npos);

  // A domain no backend serves: the front closes the connection before any TLS answer.
  const auto refused = account.zelvane({"mirror", "-p", std::to_string(app.port()), "three.localhost"}, proxy_env({}));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(refused.err.starts_with("Failed to start mirror: An unexpected error occurred: TLS handshake error: "))
      << refused.err;
  EXPECT_EQ(account.server().process().err().find("three.localhost: tunnel open"), std::string::npos);
  EXPECT_EQ(second.process().err().find("three.localhost"), std::string::npos);

  std::error_code ec;
  std::filesystem::remove_all(shared, ec);
}
