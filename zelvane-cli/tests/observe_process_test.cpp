// The admin address and the access log of a real `zelvane mirror` against a
// real devserver: counters, bytes and log lines after visits of known sizes
// (with promtool's verdict on /metrics), a refused local service, readiness
// across a server restart, the status page's first view, and bad requests to
// the admin address that leave the tunnel unharmed.
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "faults_support.hpp"
#include "test_support/sockets.hpp"
#include "zelvane_core/version.hpp"

using namespace faults_test;

namespace {

// One HTTP exchange with the admin address; the connection closes after it.
struct Answer {
  std::string status;  // "HTTP/1.1 200 OK"
  // Everything before the blank line, status line included, or the whole reply if no blank line
  // came.
  std::string head;
  std::string body;
};

// Sends the request bytes exactly as given, so callers can pass malformed or unfinished requests.
// A connection closed without an answer leaves all three fields empty, which the bad request table
// relies on.
Answer ask(std::uint16_t port, const std::string& request) {
  auto socket = Socket::connect("127.0.0.1", port);
  socket.send(request);
  const std::string raw = socket.receive_all(3000ms);
  Answer answer;
  const auto head_end = raw.find("\r\n\r\n");
  answer.head = raw.substr(0, head_end);
  answer.status = raw.substr(0, raw.find("\r\n"));
  // Without this guard a reply lacking the blank line would go wrong: npos + 4 wraps around to 3,
  // and the body would start in the middle of the status line.
  if (head_end != std::string::npos) answer.body = raw.substr(head_end + 4);
  return answer;
}

// Asks for the connection to be closed, so that reading to the end finishes with the answer
// instead of waiting on a connection kept open.
Answer get(std::uint16_t port, const std::string& path) {
  return ask(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// The tests pass port 0 and the system picks a free one, so the real number has to come from the
// mirror's output. It is polled 100 times at 50 ms, about 5 s.
std::uint16_t metrics_port(test_support::Background& mirror) {
  // The slash and newline after the digits make sure the whole line has arrived; a half-written
  // port number cannot match.
  const std::regex pattern("Metrics on http://127\\.0\\.0\\.1:([0-9]+)/\n");
  for (int i = 0; i < 100; ++i, std::this_thread::sleep_for(50ms)) {
    std::smatch match;
    // The match holds iterators into the searched string, so the output is kept in a named copy
    // that outlives the use of match[1].
    const std::string out = mirror.out();
    if (std::regex_search(out, match, pattern)) return static_cast<std::uint16_t>(std::stoi(match[1]));
  }
  // ASSERT macros need a function returning void; an exception ends the test as a failure from
  // here too.
  throw std::runtime_error("no metrics line in: " + mirror.out());
}

// The value of the sample `name{labels}` in a Prometheus text body.
std::optional<double> sample(const std::string& body, const std::string& series) {
  std::istringstream lines(body);
  std::string line;
  while (std::getline(lines, line)) {
    // The space after the series ends the name, so asking for "a_total" does not pick up
    // "a_total_x 3". Comment lines start with '#' and never match. For "a_total 3" the value is
    // parsed from offset 8.
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  // An empty optional compares unequal to every number, so a series that is missing fails even a
  // check that expects 0.
  return std::nullopt;
}

// Samples are looked up as literal text, so the labels must stand in the order in which /metrics
// prints them.
const std::string k_labels = "domain=\"app.localhost\",tunnel=\"app.localhost\"";

// Every line has to be a complete JSON document, since parse throws on anything else. A file that
// cannot be opened yields an empty list.
std::vector<nlohmann::json> log_lines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> lines;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// Waits until the log at `path` has `count` lines.
std::vector<nlohmann::json> wait_for_lines(const std::filesystem::path& path, std::size_t count) {
  for (int i = 0; i < 200; ++i, std::this_thread::sleep_for(25ms)) {
    // The file may not exist yet, for instance right after it was moved away for rotation.
    if (std::filesystem::exists(path)) {
      auto lines = log_lines(path);
      // More lines than asked for are returned as well, so callers compare the size exactly to
      // notice a surplus.
      if (lines.size() >= count) return lines;
    }
  }
  // After about 5 s the lines found so far are returned instead of an error; the caller's size
  // check then reports the shortfall.
  return std::filesystem::exists(path) ? log_lines(path) : std::vector<nlohmann::json>{};
}

// Reads requests of `\n`-terminated bytes and answers each with its planned size, then closes.
struct Visit {
  std::size_t in;   // bytes the visitor sends (the last is '\n')
  std::size_t out;  // bytes the local service answers
};

// The index selects the planned answer, so visits have to come one at a time and in order to line
// up with the plan. It wraps around, which lets a plan of one entry serve any number of visits; an
// empty plan would divide by zero. The plan is captured by value because the handler outlives this
// call.
Service sized_service(std::vector<Visit> visits) {
  return Service(
      [visits](Socket& socket, int index) {
        const auto request = socket.receive_until("\n");
        // Without a newline the visitor's request did not arrive in full, so the connection ends
        // unanswered.
        if (request.find('\n') == std::string::npos) return;
        socket.send(std::string(visits[static_cast<std::size_t>(index) % visits.size()].out, 'o'));
      },
      false);
}

// The size must be at least 1, as 0 would wrap around in the subtraction. request_of(10) gives
// nine 'i' and the newline, request_of(1) just the newline.
std::string request_of(std::size_t size) {
  return std::string(size - 1, 'i') + "\n";
}

// The listener is gone once the function returns, which leaves a port number that was free a
// moment ago and has no one listening.
std::uint16_t free_port() {
  test_support::Listener listener;
  return listener.port();
}

}  // namespace

// N visits of known sizes: connections_total, bytes_total and the access
// log's lines match them exactly; promtool accepts /metrics; the log is 0600
// and starts a new file on SIGHUP; nothing served holds the token or a key.
TEST(ObserveProcess, CountersBytesAndLogLinesMatchTheVisitsExactly) {
  // The sizes are uneven in both directions, so swapped or misattributed counts show up. The
  // totals are 10 + 2000 + 1 + 500 + 65536 = 68047 bytes in and 1000 + 5 + 70000 + 500 + 3 = 71508
  // bytes out.
  const std::vector<Visit> visits = {{10, 1000}, {2000, 5}, {1, 70000}, {500, 500}, {64 * 1024, 3}};
  auto service = sized_service(visits);
  test_support::TempHome scratch;
  const auto log = scratch.root() / "access.log";
  Mirror mirror(service.port(), {}, {}, {"--plain", "--metrics", "127.0.0.1:0", "--access-log", log.string()});
  const auto port = metrics_port(mirror.process());

  std::size_t in = 0, out = 0;
  // The visits run strictly one after another, which keeps the service's index, the order of the
  // log lines and the entries of the plan in step.
  for (const auto& visit : visits) {
    auto visitor = mirror.visit();
    ASSERT_TRUE(visitor.send(request_of(visit.in)));
    EXPECT_EQ(visitor.receive_all().size(), visit.out);
    in += visit.in;
    out += visit.out;
  }
  // A visitor can have its full answer before the connection's line is written, so the test waits
  // for the lines before it looks at lines or counters.
  const auto lines = wait_for_lines(log, visits.size());
  ASSERT_EQ(lines.size(), visits.size());
  for (std::size_t i = 0; i < visits.size(); ++i) {
    SCOPED_TRACE(lines[i].dump());
    EXPECT_EQ(lines[i]["bytes_in"], visits[i].in);
    EXPECT_EQ(lines[i]["bytes_out"], visits[i].out);
    EXPECT_EQ(lines[i]["result"], "ok");
    EXPECT_EQ(lines[i]["tunnel"], "app.localhost");
    EXPECT_EQ(lines[i]["domain"], "app.localhost");
    EXPECT_FALSE(lines[i].contains("error"));
    // The JSON object keeps its keys sorted, so they can be compared as one list; an extra field
    // fails the test just as a missing one does.
    std::vector<std::string> keys;
    for (const auto& [key, value] : lines[i].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"bytes_in", "bytes_out", "domain", "duration_ms", "id", "result", "ts",
                                              "tunnel"}));
    EXPECT_TRUE(std::regex_match(lines[i]["ts"].get<std::string>(),
                                 std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")));
  }
  struct stat status {};
  ASSERT_EQ(::stat(log.c_str(), &status), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(status.st_mode & 0777, 0600);

  const auto metrics = get(port, "/metrics");
  ASSERT_EQ(metrics.status, "HTTP/1.1 200 OK");
  EXPECT_NE(metrics.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
  EXPECT_EQ(sample(metrics.body, "zelvane_tunnel_connections_total{" + k_labels + "}"), visits.size());
  EXPECT_EQ(sample(metrics.body, "zelvane_tunnel_bytes_total{direction=\"in\"," + k_labels + "}"), in);
  EXPECT_EQ(sample(metrics.body, "zelvane_tunnel_bytes_total{direction=\"out\"," + k_labels + "}"), out);
  EXPECT_EQ(sample(metrics.body, "zelvane_tunnel_up{" + k_labels + "}"), 1);
  // A gauge back at zero after five visits shows that each open was matched by a close.
  EXPECT_EQ(sample(metrics.body, "zelvane_tunnel_connections_open{" + k_labels + "}"), 0);
  EXPECT_EQ(sample(metrics.body, "zelvane_tunnel_reconnects_total{" + k_labels + "}"), 0);
  // The stage label sorts between domain and tunnel, so k_labels cannot be reused. The series has
  // to be present with value 0 even though no error happened.
  EXPECT_EQ(
      sample(
          metrics.body,
          "zelvane_tunnel_connection_errors_total{domain=\"app.localhost\",stage=\"local\",tunnel=\"app.localhost\"}"),
      0);
  EXPECT_EQ(
      sample(
          metrics.body,
          "zelvane_tunnel_connection_errors_total{domain=\"app.localhost\",stage=\"tunnel\",tunnel=\"app.localhost\"}"),
      0);
  EXPECT_EQ(sample(metrics.body, "zelvane_tunnel_setup_seconds_count{" + k_labels + "}"), visits.size());
  EXPECT_EQ(sample(metrics.body, "zelvane_build_info{version=\"" ZELVANE_VERSION_STRING "\"}"), 1);
  EXPECT_EQ(sample(metrics.body, "zelvane_access_log_dropped_total"), 0);
  const auto scraped = scratch.root() / "metrics.txt";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // promtool reads it.
  std::ofstream(scraped) << metrics.body;
  // The shell is there for the input redirection. It also means that a machine without promtool
  // fails the check, because the shell then exits with a nonzero code.
  const auto promtool = test_support::run({"/bin/sh", "-c", "promtool check metrics < '" + scraped.string() + "'"});
  EXPECT_EQ(promtool.exit_code, 0) << promtool.out << promtool.err;

  const auto tunnels = get(port, "/api/tunnels");
  ASSERT_EQ(tunnels.status, "HTTP/1.1 200 OK");
  const auto list = nlohmann::json::parse(tunnels.body);
  ASSERT_EQ(list.size(), 1u);
  const auto& tunnel = list[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : tunnel.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"bytes_in", "bytes_out", "domain", "last_error", "local", "name", "open", "pool",
                                      "public_port", "recent", "reconnects", "since", "state", "total", "warm"}));
  EXPECT_EQ(tunnel["pool"], 0);  // no --pool: no warm connections
  EXPECT_EQ(tunnel["warm"], 0);
  EXPECT_EQ(tunnel["state"], "connected");
  EXPECT_EQ(tunnel["local"], "127.0.0.1:" + std::to_string(service.port()));
  EXPECT_EQ(tunnel["public_port"], mirror.public_port());
  EXPECT_EQ(tunnel["total"], visits.size());
  EXPECT_EQ(tunnel["bytes_in"], in);
  EXPECT_EQ(tunnel["bytes_out"], out);
  EXPECT_TRUE(tunnel["last_error"].is_null());
  ASSERT_EQ(tunnel["recent"].size(), visits.size());
  // The log grows at its end while "recent" starts with the latest connection, so the first entry
  // here pairs with the last log line.
  EXPECT_EQ(tunnel["recent"][0]["id"], lines.back()["id"]);  // newest first
  EXPECT_EQ(tunnel["recent"][0]["bytes_out"], visits.back().out);

  // Nothing served carries the session's token or key material.
  const std::string token = mirror.account().stored()["access_token"].get<std::string>();
  for (const auto* path : {"/", "/metrics", "/api/tunnels", "/ready", "/healthz"}) {
    const auto answer = get(port, path);
    EXPECT_EQ(answer.body.find(token), std::string::npos) << path;
    EXPECT_EQ(answer.body.find("-----BEGIN"), std::string::npos) << path;
    // Without these headers a browser does not let a page from another origin read the answers.
    EXPECT_EQ(answer.head.find("Access-Control-"), std::string::npos) << path;
  }

  // logrotate: the file moves away, SIGHUP, and the next line starts a new file.
  const auto rotated = scratch.root() / "access.log.1";
  // Renaming does not affect a file that is already open: until the mirror reopens its log, lines
  // would still go into the renamed file.
  std::filesystem::rename(log, rotated);
  mirror.process().signal(SIGHUP);
  // The signal is handled asynchronously and the test has no output to wait for, so a pause gives
  // the reopening time to happen before the next visit is logged.
  std::this_thread::sleep_for(200ms);
  auto visitor = mirror.visit();
  ASSERT_TRUE(visitor.send(request_of(10)));
  visitor.receive_all();
  visitor.close();  // the connection ends when both sides have
  const auto fresh = wait_for_lines(log, 1);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0]["bytes_in"], 10);
  // The old file still holds just the first five lines, so the sixth visit went into the new file
  // alone.
  EXPECT_EQ(log_lines(rotated).size(), visits.size());
  ASSERT_EQ(::stat(log.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600);
}

// Nothing listens on the local port: the visit shows as local_refused in the
// log (with the error) and in connection_errors_total{stage="local"}.
TEST(ObserveProcess, RefusedLocalServiceIsLoggedAndCountedAsLocal) {
  test_support::TempHome scratch;
  const auto log = scratch.root() / "access.log";
  // The port comes from a listener that has already been destroyed, so the mirror's connection to
  // the local service is refused.
  Mirror mirror(free_port(), {}, {}, {"--plain", "--metrics", "127.0.0.1:0", "--access-log", log.string()});
  const auto port = metrics_port(mirror.process());
  auto visitor = mirror.visit();
  visitor.send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(visitor.closed_within(5000ms));
  const auto lines = wait_for_lines(log, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["result"], "local_refused");
  // The visitor did send an 18-byte request, yet both counts stay at 0 because nothing reached a
  // local service.
  EXPECT_EQ(lines[0]["bytes_in"], 0);
  EXPECT_EQ(lines[0]["bytes_out"], 0);
  ASSERT_TRUE(lines[0].contains("error"));
  EXPECT_NE(lines[0]["error"].get<std::string>().find("refused"), std::string::npos) << lines[0].dump();
  const auto metrics = get(port, "/metrics").body;
  EXPECT_EQ(
      sample(
          metrics,
          "zelvane_tunnel_connection_errors_total{domain=\"app.localhost\",stage=\"local\",tunnel=\"app.localhost\"}"),
      1);
  EXPECT_EQ(
      sample(
          metrics,
          "zelvane_tunnel_connection_errors_total{domain=\"app.localhost\",stage=\"tunnel\",tunnel=\"app.localhost\"}"),
      0);
  // A refused visit still counts as a connection, in addition to the error counted above.
  EXPECT_EQ(sample(metrics, "zelvane_tunnel_connections_total{" + k_labels + "}"), 1);
  const auto tunnels = nlohmann::json::parse(get(port, "/api/tunnels").body);
  EXPECT_EQ(tunnels[0]["recent"][0]["result"], "local_refused");
  // Readiness is about the tunnel, so a dead local service leaves it at 200.
  EXPECT_EQ(get(port, "/ready").status, "HTTP/1.1 200 OK");
}

// /ready follows the control connection: 503 naming the tunnel while the
// server is down, 200 once --reconnect has it back; /healthz stays 200.
TEST(ObserveProcess, ReadyIs503WhileTheServerIsDownAnd200WhenItIsBack) {
  auto service = sized_service({{2, 2}});
  Mirror mirror(service.port(), {}, {}, {"--plain", "--reconnect", "--metrics", "127.0.0.1:0"});
  const auto port = metrics_port(mirror.process());
  // Confirms the ready state first, so that the 503 below is a real change.
  EXPECT_EQ(get(port, "/ready").body, "ok\n");

  auto& server = mirror.account().server();
  server.process().signal(SIGKILL);
  // Waits for the killed process to be gone, since the new server below takes over the same
  // addresses.
  server.process().wait(5s);
  Answer ready;
  // The mirror notices the loss on its own time, so the answer is polled for up to about 5 s until
  // it stops being 200.
  for (int i = 0; i < 200; ++i, std::this_thread::sleep_for(25ms)) {
    ready = get(port, "/ready");
    if (ready.status != "HTTP/1.1 200 OK") break;
  }
  EXPECT_EQ(ready.status, "HTTP/1.1 503 Service Unavailable");
  // Only the name and domain are fixed; the reason after the colon is left open. One newline in
  // the body means one line for the one tunnel that is down.
  EXPECT_EQ(ready.body.rfind("app.localhost (app.localhost): ", 0), 0u) << ready.body;
  EXPECT_EQ(std::count(ready.body.begin(), ready.body.end(), '\n'), 1) << ready.body;
  EXPECT_EQ(get(port, "/healthz").status, "HTTP/1.1 200 OK");
  EXPECT_EQ(sample(get(port, "/metrics").body, "zelvane_tunnel_up{" + k_labels + "}"), 0);

  // Reuses the killed server's data directory and addresses, so the running mirror finds the same
  // state at the address it already knows.
  test_support::Background restarted({test_support::devserver_bin().string(), "--data-dir", server.data_dir().string(),
                                      "--http-address", server.address(), "--tunnel-address", server.address(),
                                      "--auto-approve"});
  ASSERT_TRUE(restarted.wait_for_output("zelvane-devserver ready:", 20s)) << restarted.err();
  // The variable still holds the 503 from above, which lets the loop start. It allows about 30 s,
  // far more than the wait for the loss, because the mirror has to reconnect first.
  for (int i = 0; i < 600 && ready.status != "HTTP/1.1 200 OK"; ++i, std::this_thread::sleep_for(50ms)) {
    ready = get(port, "/ready");
  }
  EXPECT_EQ(ready.status, "HTTP/1.1 200 OK");
  EXPECT_EQ(ready.body, "ok\n");
  const auto metrics = get(port, "/metrics").body;
  EXPECT_EQ(sample(metrics, "zelvane_tunnel_up{" + k_labels + "}"), 1);
  // A lower bound only, so the test does not depend on an exact number of reconnects; a missing
  // series counts as 0 and fails.
  EXPECT_GE(sample(metrics, "zelvane_tunnel_reconnects_total{" + k_labels + "}").value_or(0), 1);
  restarted.signal(SIGTERM);
  restarted.wait(5s);
}

// Requests the admin address does not serve get their status, and the tunnel
// and the admin address go on serving afterwards.
TEST(ObserveProcess, BadRequestsToTheAdminAddressGetTheirStatusAndLeaveTheTunnelUnharmed) {
  auto service = sized_service({{6, 4}});
  // The idle timeout is set explicitly for the "slow client" case, which never finishes its
  // header: the mirror has to drop it before the reading in ask() gives up.
  Mirror mirror(service.port(), {}, {},
                {"--plain", "--metrics", "127.0.0.1:0", "--metrics-idle-timeout", "300", "--access-log", "-"});
  const auto port = metrics_port(mirror.process());
  std::string many_fields;
  // A hundred tiny fields add up to only 990 bytes, against 20000 in the "huge header" case, so
  // this one tests the number of fields and not their size.
  for (int i = 0; i < 100; ++i) many_fields += "X-F" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string status;  // empty: closed unanswered
  };
  const Case cases[] = {
      {"POST", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"DELETE", "DELETE /api/tunnels HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"CORS preflight", "OPTIONS /api/tunnels HTTP/1.1\r\nHost: x\r\nOrigin: http://evil.example\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed"},
      {"body on a GET", "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789",
       "HTTP/1.1 413 Payload Too Large"},
      {"huge header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"too many header fields", "GET / HTTP/1.1\r\nHost: x\r\n" + many_fields + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"unknown path", "GET /secret HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"slow client", "GET /metrics HTTP/1.1\r\nHost: x\r\n", ""},
      {"not HTTP", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", ""},
  };
  // All cases hit the same mirror in turn, each on a connection of its own, so a case that damaged
  // the admin address would show in the ones after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = ask(port, c.request);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.head.find("Access-Control-"), std::string::npos);
    // A 405 answer also has to tell the client which methods are allowed.
    if (c.status.find(" 405 ") != std::string::npos) {
      EXPECT_NE(answer.head.find("Allow: GET, HEAD"), std::string::npos);
    }
  }
  // HEAD gets the status of the matching GET, but no body may follow.
  const auto head = ask(port, "HEAD /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.status, "HTTP/1.1 200 OK");
  EXPECT_EQ(head.body, "");
  // A visit after all the bad requests shows that the tunnel still carries data: 6 bytes go in and
  // the planned 4 come back.
  auto visitor = mirror.visit();
  ASSERT_TRUE(visitor.send("hello\n"));
  EXPECT_EQ(visitor.receive_all(), "oooo");
  visitor.close();
  // "--access-log -": the line goes to standard output, after the banner.
  std::smatch line;
  // The newlines on both sides pick out a complete line of its own, so neither banner text nor a
  // half-written entry can match.
  const std::regex json_line("\n(\\{\"ts\":[^\n]*\\})\n");
  // Declared outside the loop because the match points into this string and is still read after
  // the loop.
  std::string out;
  for (int i = 0; i < 200 && !std::regex_search(out, line, json_line); ++i, std::this_thread::sleep_for(25ms)) {
    out = mirror.process().out();
  }
  ASSERT_TRUE(std::regex_search(out, line, json_line)) << out;
  const auto logged = nlohmann::json::parse(line[1].str());
  EXPECT_EQ(logged["bytes_in"], 6);
  EXPECT_EQ(logged["bytes_out"], 4);
  EXPECT_EQ(logged["result"], "ok");
  EXPECT_EQ(get(port, "/healthz").body, "ok\n");
  EXPECT_EQ(get(port, "/ready").body, "ok\n");
}

// The status page's first view is rendered by the server: the tunnel's card
// and the finished connection's row, under a strict policy whose nonce is the
// one on the inline script and style.
TEST(ObserveProcess, StatusPageRendersTheCardAndRecentConnectionsUnderAStrictPolicy) {
  auto service = sized_service({{6, 4}});
  test_support::TempHome scratch;
  const auto log = scratch.root() / "access.log";
  Mirror mirror(service.port(), {}, {}, {"--plain", "--metrics", "127.0.0.1:0", "--access-log", log.string()});
  const auto port = metrics_port(mirror.process());
  auto visitor = mirror.visit();
  ASSERT_TRUE(visitor.send("hello\n"));
  visitor.receive_all();
  visitor.close();
  // The page is fetched only once the connection has been logged as finished; earlier, its row
  // could still be missing.
  const auto lines = wait_for_lines(log, 1);
  ASSERT_EQ(lines.size(), 1u);

  // Two fetches of the same page, to compare their nonces.
  const auto first = get(port, "/");
  const auto second = get(port, "/");
  ASSERT_EQ(first.status, "HTTP/1.1 200 OK");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(first.head, match,
                                std::regex("Content-Security-Policy: default-src 'none'; script-src "
                                           "'nonce-([A-Za-z0-9+/=]+)'; style-src 'nonce-([A-Za-z0-9+/=]+)';")));
  const std::string nonce = match[1];
  // Script and style share one nonce within a page.
  EXPECT_EQ(match[2], nonce);
  EXPECT_EQ(second.head.find(nonce), std::string::npos);  // fresh for every page
  // Under this policy a browser runs the inline script only if its nonce equals the one in the
  // header.
  EXPECT_NE(first.body.find("<script nonce=\"" + nonce + "\">"), std::string::npos);
  EXPECT_NE(first.body.find("<style nonce=\"" + nonce + "\">"), std::string::npos);
  // A nonce covers style elements but not style attributes, so the policy would block any
  // attribute left in the page.
  EXPECT_EQ(first.body.find(" style=\""), std::string::npos);  // no inline style attributes
  EXPECT_EQ(first.body.find("src=\"http"), std::string::npos);
  // The page is fetched as plain text and no script runs, so whatever is found here was put there
  // by the mirror itself.
  EXPECT_NE(first.body.find("<section class=\"card\" data-tunnel=\"app.localhost\">"), std::string::npos);
  EXPECT_NE(first.body.find("class=\"state connected\">connected<"), std::string::npos);
  // The id comes from the access log, which ties the row in the page to the very connection made
  // above.
  EXPECT_NE(first.body.find("<td>" + lines[0]["id"].get<std::string>() + "</td>"), std::string::npos);
  EXPECT_NE(first.head.find("X-Frame-Options: DENY"), std::string::npos);
}
