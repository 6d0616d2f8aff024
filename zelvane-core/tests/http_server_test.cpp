// The shared HTTP server's bounds, through real loopback connections: request
// size and header-field caps, the deadline on a slow request, the connection
// cap, HEAD without a body, and the handler's answer otherwise.
#include "zelvane_core/http_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <string>
#include <thread>

#include "test_support/sockets.hpp"

namespace {
namespace hs = zelvane_core::http_server;
using namespace std::chrono_literals;

// Starts a real server on a loopback port for each test and sends it raw request text, so the
// checks see the bytes on the wire. Server runs its io_context on a thread of its own, and the
// test thread reaches it through sockets and port(). The handler echoes the path, which shows
// which request an answer belongs to. short_limits keeps the caps small enough for a test to cross
// them quickly.
class Server {
 public:
  explicit Server(hs::Limits limits) {
    auto acceptor = hs::listen_on(io_.get_executor(), "127.0.0.1", 0);
    EXPECT_TRUE(acceptor.has_value());
    // Port 0 above lets the system pick a free port. The number has to be read before the acceptor
    // is moved into serve.
    port_ = acceptor->local_endpoint().port();
    auto handler = std::make_shared<const hs::Handler>([](hs::Request request) -> boost::asio::awaitable<hs::Reply> {
      co_return hs::Reply::text(200, "you asked for " + request.path() + "\n");
    });
    hs::Settings settings;
    settings.limits = limits;
    settings.server_name = "test";
    hs::serve(std::move(*acceptor), handler, std::move(settings));
    // Started last, so port_ is written before the second thread exists and port() needs no lock.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    work_.reset();
    // Dropping the work guard is not enough while connections are still open; stop makes run()
    // return regardless. The join must follow before the members go, because destroying a joinable
    // std::thread terminates the program.
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  boost::asio::io_context io_;
  // Keeps run() from returning while nothing is pending. It is initialised from io_, so it must
  // stay declared after it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

hs::Limits short_limits() {
  hs::Limits limits;
  // The rows of the bad-request test are sized against these caps: a 5000-byte body, a 4096-byte
  // field and 30 fields. Raising a cap past its row would make that row pass as a good request.
  limits.max_body = 1024;
  limits.max_header = 2048;
  limits.max_fields = 20;
  limits.io_timeout = 300ms;
  limits.max_connections = 4;
  return limits;
}

std::string status_line(const std::string& reply) {
  // Without a line end, find gives npos and the whole text comes back, so an empty reply yields
  // the empty status the "slow head" row expects.
  return reply.substr(0, reply.find("\r\n"));
}

TEST(HttpServer, BadRequestsGetTheirStatusAndAGoodOneIsStillServed) {
  Server server(short_limits());
  std::string many_fields;
  // The 30 fields come to 290 bytes, far below max_header, so this row meets the field count and
  // not the size cap.
  for (int i = 0; i < 30; ++i) many_fields += "X-F" + std::to_string(i) + ": v\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"plain GET", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
      {"huge header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"too many fields", "GET / HTTP/1.1\r\nHost: x\r\n" + many_fields + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"big body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'),
       "HTTP/1.1 413 Payload Too Large"},
      // A request head that never ends is cut off at the I/O limit, unanswered.
      {"slow head", "GET / HTTP/1.1\r\nHost: x\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = test_support::Connection::connect("127.0.0.1", server.port());
    connection.send(c.request);
    const auto reply = connection.receive_all(3000ms);
    EXPECT_EQ(status_line(reply), c.status);
    if (!c.status.empty()) {
      EXPECT_NE(reply.find("Server: test\r\n"), std::string::npos);
    }
  }
  // Goes to the same server as the rows above, so a listener brought down by one of them would
  // show here.
  auto after = test_support::Connection::connect("127.0.0.1", server.port());
  after.send("GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(after.receive_all().find("you asked for /after"), std::string::npos);
}

TEST(HttpServer, HeadHasTheLengthOfGetAndNoBody) {
  Server server(short_limits());
  auto connection = test_support::Connection::connect("127.0.0.1", server.port());
  // Both requests travel in one write on one connection. The paths differ so that a body wrongly
  // sent for HEAD can be told from the GET answer.
  connection.send("HEAD /x HTTP/1.1\r\nHost: x\r\n\r\nGET /y HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto replies = connection.receive_all();
  const std::string body = "you asked for /x\n";
  EXPECT_NE(replies.find("Content-Length: " + std::to_string(body.size())), std::string::npos);
  EXPECT_EQ(replies.find(body), std::string::npos) << replies;
  EXPECT_NE(replies.find("you asked for /y\n"), std::string::npos) << replies;
}

TEST(HttpServer, ConnectionsPastTheCapAreClosedOnArrivalAndTheSlotsComeBack) {
  auto limits = short_limits();
  limits.io_timeout = 10s;  // the held connections stay for the whole test
  Server server(limits);
  std::vector<test_support::Connection> held;
  // Four fills max_connections. Reading each answer before the next connect proves that the
  // connection was accepted and holds its slot.
  for (int i = 0; i < 4; ++i) {
    held.push_back(test_support::Connection::connect("127.0.0.1", server.port()));
    held.back().send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
    // 17 bytes are the 15 of the status line and its line end.
    EXPECT_EQ(status_line(held.back().receive(17)), "HTTP/1.1 200 OK");
  }
  auto refused = test_support::Connection::connect("127.0.0.1", server.port());
  EXPECT_TRUE(refused.closed_within(2000ms));
  held.clear();
  // Each closed connection gives its slot back once the server sees the end.
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto connection = test_support::Connection::connect("127.0.0.1", server.port());
    connection.send("GET /again HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const auto reply = connection.receive_all(1000ms);
    // An empty reply means this attempt was turned away too: slots return on the server's thread,
    // in its own time, hence the retries.
    if (!reply.empty()) {
      EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "no slot came back";
}

}  // namespace
