// The admin address and the access log of `zelvane up`, set in its file: every
// tunnel of the file in /api/tunnels, /metrics and the log under its own name,
// and /ready 503 naming each tunnel while the server is down, 200 once up's
// reconnect has them back.
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "faults_support.hpp"

using namespace faults_test;

namespace {

// Both the first server and the one started after the kill get this text, so the domains named in
// zelvane.toml exist on either side of the restart.
const char* const k_accounts = R"({"accounts":[{"id":"u1","email":"up@example.test","domains":[
  {"name":"one.localhost","dravikPort":1},{"name":"two.localhost","dravikPort":2}]}]})";

// The handler holds its own copy of the tag because it runs after this function has returned. It
// answers only after a full line has come in, so a visitor has to send a newline to learn which
// service it reached.
Service tagged_service(std::string tag) {
  return Service(
      [tag](Socket& socket, int) {
        // Without a newline in what was received there was no complete request, and the connection
        // ends with no answer.
        if (socket.receive_until("\n").find('\n') == std::string::npos) return;
        socket.send(tag + "\n");
      },
      true);
}

struct Answer {
  std::string status;
  std::string body;
};

// Asking for Connection: close lets the read run to the end of the stream instead of working out
// the body's length.
Answer get(std::uint16_t port, const std::string& path) {
  auto socket = Socket::connect("127.0.0.1", port);
  socket.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const std::string raw = socket.receive_all(3000ms);
  const auto head_end = raw.find("\r\n\r\n");
  // The status is the first line without its CRLF, such as "HTTP/1.1 200 OK", and the body starts
  // 4 characters after the start of the blank-line separator. An empty response gives two empty
  // strings, not an error.
  return {raw.substr(0, raw.find("\r\n")), head_end == std::string::npos ? "" : raw.substr(head_end + 4)};
}

// Asks at least once and returns the last answer even when the limit has passed, so the caller has
// to check what it got. Time is looked at only between requests, so a slow one can overrun the
// limit.
template <class Predicate>
Answer poll(std::uint16_t port, const std::string& path, Predicate done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  Answer answer = get(port, path);
  while (!done(answer) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    answer = get(port, path);
  }
  return answer;
}

// Searches the whole output again on each of up to 400 rounds, 50 ms apart, which is about 20 s.
// The pattern needs one capture group of digits, the port.
std::optional<std::uint16_t> first_match(test_support::Background& process, const std::regex& pattern) {
  for (int i = 0; i < 400; ++i, std::this_thread::sleep_for(50ms)) {
    std::smatch match;
    // The match refers into this string, so it has to stay alive until match[1] has been read.
    const std::string out = process.out();
    if (std::regex_search(out, match, pattern)) return static_cast<std::uint16_t>(std::stoi(match[1]));
  }
  return std::nullopt;
}

}  // namespace

TEST(ObserveUp, TheFilesTunnelsShowInTheEndpointsAndTheLogAndReadyFollowsTheServer) {
  auto one = tagged_service("one");
  auto two = tagged_service("two");
  test_support::TempHome scratch;
  zelvane_test::Account account(zelvane_test::config_args(scratch, k_accounts));
  account.login();
  const auto log = scratch.root() / "access.log";
  const auto file = account.home().work() / "zelvane.toml";
  // The temporary stream is closed at the end of the statement, so the file is complete before up
  // reads it. Port 0 leaves the choice of a free port to the system, and the real one is read from
  // up's output.
  std::ofstream(file) << "metrics = \"127.0.0.1:0\"\naccess_log = \"" << log.string() << "\"\n\n"
                      << "[[tunnel]]\nname = \"first\"\ndomain = \"one.localhost\"\nport = " << one.port() << "\n\n"
                      << "[[tunnel]]\nname = \"second\"\ndomain = \"two.localhost\"\nport = " << two.port() << "\n";
  test_support::Background up({test_support::zelvane_bin().string(), "up", "--plain", "-c", file.string()},
                              account.options());
  // The slash and newline after the digits keep a half-printed port from matching.
  const auto port = first_match(up, std::regex("Metrics on http://127\\.0\\.0\\.1:([0-9]+)/\n"));
  ASSERT_TRUE(port) << up.out() << up.err();
  const auto first = first_match(up, std::regex("Z first connected \\(public port ([0-9]+)\\)"));
  ASSERT_TRUE(first) << up.out() << up.err();
  // The line for the first tunnel says nothing about the second, so the test waits for /ready
  // before it counts connections.
  const auto ready = poll(
      *port, "/ready", [](const Answer& a) { return a.body == "ok\n"; }, 20s);
  EXPECT_EQ(ready.status, "HTTP/1.1 200 OK") << ready.body;

  {
    auto visitor = Socket::connect(account.server().address(), *first);
    // "GET\n" is 4 bytes and the reply "one\n" is 4 bytes, the figures expected as bytes_in and
    // bytes_out in the log.
    visitor.send("GET\n");
    EXPECT_EQ(visitor.receive_all(5s), "one\n");
  }
  std::vector<nlohmann::json> lines;
  // The entry may be written after the visitor has its reply, so the log is read again for up to
  // about 5 s. The loop ends once a pass finds something, so no line is collected twice.
  for (int i = 0; i < 200 && lines.empty(); ++i, std::this_thread::sleep_for(25ms)) {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["tunnel"], "first");
  EXPECT_EQ(lines[0]["domain"], "one.localhost");
  EXPECT_EQ(lines[0]["bytes_in"], 4);
  EXPECT_EQ(lines[0]["bytes_out"], 4);

  const auto tunnels = nlohmann::json::parse(get(*port, "/api/tunnels").body);
  ASSERT_EQ(tunnels.size(), 2u);
  EXPECT_EQ(tunnels[0]["name"], "first");
  EXPECT_EQ(tunnels[0]["local"], "127.0.0.1:" + std::to_string(one.port()));
  EXPECT_EQ(tunnels[0]["total"], 1);
  EXPECT_EQ(tunnels[1]["name"], "second");
  EXPECT_EQ(tunnels[1]["total"], 0);
  const auto metrics = get(*port, "/metrics").body;
  // The newline after the value makes the match exact: a count of 10 would not pass for 1.
  EXPECT_NE(metrics.find("zelvane_tunnel_connections_total{domain=\"one.localhost\",tunnel=\"first\"} 1\n"),
            std::string::npos);
  EXPECT_NE(metrics.find("zelvane_tunnel_connections_total{domain=\"two.localhost\",tunnel=\"second\"} 0\n"),
            std::string::npos);

  // The server goes away: both tunnels are named; it comes back: ok.
  auto& server = account.server();
  // SIGKILL gives the server no chance to say goodbye. Waiting for its end frees the address for
  // the restart below.
  server.process().signal(SIGKILL);
  server.process().wait(5s);
  // The two tunnels may be noticed as down at different moments, so the poll goes on until one
  // answer names both.
  const auto down = poll(
      *port, "/ready",
      [](const Answer& a) {
        return a.body.find("second") != std::string::npos && a.body.find("first") != std::string::npos;
      },
      10s);
  EXPECT_EQ(down.status, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(std::count(down.body.begin(), down.body.end(), '\n'), 2) << down.body;
  auto args = zelvane_test::config_args(scratch, k_accounts);
  // The new server takes over the old data directory and address, because up keeps running with
  // the settings it started with.
  std::vector<std::string> argv = {test_support::devserver_bin().string(),
                                   "--data-dir",
                                   server.data_dir().string(),
                                   "--http-address",
                                   server.address(),
                                   "--tunnel-address",
                                   server.address()};
  argv.insert(argv.end(), args.begin(), args.end());
  test_support::Background restarted(argv);
  ASSERT_TRUE(restarted.wait_for_output("zelvane-devserver ready:", 20s)) << restarted.err();
  // Nothing restarts up, so this ok can come only from its own reconnect.
  const auto back = poll(
      *port, "/ready", [](const Answer& a) { return a.body == "ok\n"; }, 40s);
  EXPECT_EQ(back.status, "HTTP/1.1 200 OK") << back.body;

  restarted.signal(SIGTERM);
  restarted.wait(5s);
}

// A metrics address in the file that is not ADDR:PORT is refused with its line and column.
TEST(ObserveUp, ABadMetricsAddressInTheFileIsRefusedWithItsPlace) {
  test_support::TempHome home;
  const auto file = home.work() / "zelvane.toml";
  struct Case {
    const char* value;
    const char* says;
  };
  // The last value is ambiguous without brackets, since ::1:9464 is itself a valid IPv6 address.
  const Case cases[] = {
      {"\"localhost:9464\"", "'localhost' is not an IP address"},
      {"\"127.0.0.1\"", "expected ADDR:PORT"},
      {"\"127.0.0.1:70000\"", "the port must be 0..65535"},
      {"\"::1:9464\"", "write an IPv6 address as [ADDR]:PORT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::ofstream(file) << "host = \"tunnel.example\"\nmetrics = " << c.value
                        << "\n\n[[tunnel]]\ndomain = \"app.localhost\"\nport = 3000\n";
    const auto result = test_support::run(
        {test_support::zelvane_bin().string(), "config", "check", "-c", file.string()}, home.options());
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    EXPECT_NE(result.err.find(file.string() + ":2:11: invalid metrics address"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
  }
}
