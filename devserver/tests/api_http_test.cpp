// The devserver's HTTP layer: fault switches that override answers, keep-alive
// connections, request size limits and access logs without secrets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "api_fixtures.hpp"
#include "test_support/devserver.hpp"

namespace {
using api_test::get;
using api_test::post;

// Starts a devserver for each test and checks its HTTP answers from the client side. Ordinary
// calls go through get() and post(); exchange() writes raw bytes to a socket, for two requests
// sent at once or a body that never arrives in full. It stops reading once count_of() finds the
// wanted number of status lines. Matches are counted without overlap, and the needle must not be
// empty, or the search would never move on.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// Sends `bytes` on one connection and reads until the server has written
// `responses` status lines or closed the connection (5 s at most).
std::string exchange(const test_support::DevServer& server, const std::string& bytes, std::size_t responses) {
  const std::string base = server.base_url();
  const int port = std::stoi(base.substr(base.rfind(':') + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, server.address().c_str(), &sa.sin_addr);
  std::string received;
  // MSG_NOSIGNAL turns a connection the server already closed into a failed send instead of a
  // SIGPIPE that would end the test program. A failed connect or a short send leaves the result
  // empty, so the caller's expectations fail.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (count_of(received, "HTTP/1.1 ") < responses && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      // Waits in steps of 100 ms, so the 5 s limit is checked again even when the server stays
      // silent.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return received;
}

TEST(HttpServer, FaultSwitchesOverrideOnlyTheirPaths) {
  // Each value reads as path=status:delay in ms:body. The first answers 503 after 300 ms, and its
  // body comes back whole although it contains a colon itself.
  test_support::DevServer server(
      {"--fail-http", "/domains/cli=503:300:{\"down\":true}", "--fail-http", "/auth/cli/revoke=418:0:short and stout"});
  const auto started = std::chrono::steady_clock::now();
  const auto domains = get(server.api_url() + "/domains/cli");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300)) << "the delay applies";
  EXPECT_EQ(domains.status, 503);
  EXPECT_EQ(domains.body, R"({"down":true})");
  EXPECT_EQ(domains.content_type, "application/json");

  const auto revoke = post(server.api_url() + "/auth/cli/revoke", R"({"refresh_token":"x"})");
  EXPECT_EQ(revoke.status, 418);
  EXPECT_EQ(revoke.body, "short and stout");
  EXPECT_TRUE(revoke.content_type.starts_with("text/plain"));

  // The default of -1 makes a reply without an interval fail here. This path also lies under
  // /auth, so the revoke switch must not match by that prefix.
  EXPECT_EQ(api_test::start_device_flow(server.api_url()).value("interval", -1), 5) << "other paths answer normally";
  EXPECT_EQ(get(server.base_url() + "/repos/zelvane/zelvane/releases/latest").status, 404);
}

TEST(HttpServer, KeepsConnectionsOpenAndRefusesOversizedRequests) {
  test_support::DevServer server;
  const std::string request = "GET /api/v1/nothing HTTP/1.1\r\nHost: x\r\n\r\n";
  // Both requests leave in one send, so the second 404 comes only if the server keeps the
  // connection open and the bytes it read past the first request.
  const auto two = exchange(server, request + request, 2);
  EXPECT_EQ(count_of(two, "HTTP/1.1 404 Not Found"), 2u) << two;

  struct Case {
    const char* name;
    std::string bytes;
    const char* status_line;
  };
  // The first case announces 2,000,000 bytes but sends two, so the 413 has to come from the
  // Content-Length alone; a server waiting for the body would run into the 5 s limit.
  const Case cases[] = {
      {"body over the cap", "POST /api/v1/auth/device/auth HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n{}",
       "HTTP/1.1 413 Payload Too Large"},
      {"head over the cap", "GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    const auto reply = exchange(server, c.bytes, 1);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << c.name << ": " << reply.substr(0, 80);
  }
  EXPECT_EQ(get(server.api_url() + "/nothing").status, 404) << "the server still serves";
}

TEST(HttpServer, AccessLogShowsRequestsWithoutCodesOrTokens) {
  test_support::DevServer server({"--auto-approve"});
  const auto code = api_test::start_device_flow(server.api_url());
  get(code["verification_uri_complete"]);
  // Polled once only: with --auto-approve the code is already approved, which is also why the page
  // fetched above logs 409.
  const auto session = api_test::poll(server.api_url(), code["device_code"]).json();
  get(server.api_url() + "/domains/cli", session["access_token"]);
  post(server.api_url() + "/auth/cli/revoke", nlohmann::json{{"refresh_token", session["refreshToken"]}}.dump());

  const std::string log = server.process().err();
  // Each expected line ends right after the status, and the path of GET /device right before it,
  // so a query string in the log would break the match.
  for (const char* line :
       {"POST /api/v1/auth/device/auth 200\n", "GET /device 409\n", "POST /api/v1/auth/device/token 200\n",
        "GET /api/v1/domains/cli 200\n", "POST /api/v1/auth/cli/revoke 200\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  for (const std::string& secret :
       {code["device_code"].get<std::string>(), code["user_code"].get<std::string>(),
        session["access_token"].get<std::string>(), session["refreshToken"].get<std::string>()}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "a code or token reached the log";
  }
}

}  // namespace
