// The front door's and the tunnel server's limits, through a real devserver
// process and a real `zelvane mirror` in front of an echo service: visitors
// past a cap get a 503 while the joined ones go on, idle visitors are closed
// after the idle limit while active ones stay, bytes still pass both ways
// with half-close, a tunnel's public port refuses connections past its cap,
// and a visitor that sends below the least rate while the service is silent
// is closed while normal uploads, idle keep-alive and waiting visitors stay.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support/devserver.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_home.hpp"
#include "tunnel_test/tunnel_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using tunnel_test::Connection;

constexpr const char* k_domain = "app.localhost";  // registered by the devserver's built-in configuration
constexpr const char* k_head = "GET / HTTP/1.1\r\nHost: app.localhost\r\n\r\n";

// A local service on 127.0.0.1 that echoes every byte and, once the peer
// half-closes, sends "bye\n" and half-closes too. As an answering service it
// echoes nothing: it answers "ok\n" each time "END" has arrived (after 3 s when
// "WAIT" came with it) and says nothing otherwise.
class EchoService {
 public:
  explicit EchoService(bool answering = false) : answering_(answering) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 64) != 0) {
      throw std::runtime_error("echo service: cannot listen");
    }
    socklen_t size = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &size);
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~EchoService() {
    stop_ = true;
    acceptor_.join();
    {
      std::lock_guard guard(lock_);
      for (const int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(fd_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard guard(lock_);
      connections_.push_back(fd);
      workers_.emplace_back([fd, answering = answering_] { answering ? answer(fd) : echo(fd); });
    }
  }
  static void echo(int fd) {
    char buffer[16384];
    for (;;) {
      const auto n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      if (::send(fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::send(fd, "bye\n", 4, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // Closed only by the destructor, so the peer sees a clean end.
  }
  static void answer(int fd) {
    std::string received;
    char buffer[16384];
    for (;;) {
      const auto n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
      if (received.find("END") == std::string::npos) continue;
      if (received.find("WAIT") != std::string::npos) std::this_thread::sleep_for(3s);
      if (::send(fd, "ok\n", 3, MSG_NOSIGNAL) != 3) break;
      received.clear();
    }
    ::shutdown(fd, SHUT_WR);
  }

  bool answering_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
};

// The port after `key` in a line such as "... public=http://127.0.0.9:41234".
std::uint16_t port_after(const std::string& text, const std::string& key, char stop = '\n') {
  const auto start = text.find(key);
  if (start == std::string::npos) return 0;
  const auto from = start + key.size();
  return static_cast<std::uint16_t>(std::stoi(text.substr(from, text.find(stop, from) - from)));
}

// A devserver with `limits`, a logged-in user and `zelvane mirror` publishing
// an echo service, or the service on `local_port`.
struct Published {
  explicit Published(std::vector<std::string> limits, std::optional<std::uint16_t> local_port = std::nullopt) {
    limits.insert(limits.begin(), {"--auto-approve", "--public-http-port", "0"});
    server = std::make_unique<test_support::DevServer>(limits);
    home.write(".env.local", server->env_local());
    const auto& out = server->process().out();
    front_door = port_after(out.substr(out.find("public=")), "public=http://" + server->address() + ":");
    const auto login = test_support::run({test_support::zelvane_bin().string(), "login"}, home.options());
    if (login.exit_code != 0) throw std::runtime_error("login: " + login.out + login.err);
    mirror = std::make_unique<test_support::Background>(
        std::vector<std::string>{test_support::zelvane_bin().string(), "mirror", "-p",
                                 std::to_string(local_port.value_or(echo.port())), k_domain},
        home.options());
    if (!mirror->wait_for_output("Connection established", 20s)) throw std::runtime_error("mirror: " + mirror->err());
    server->process().wait_for_output("tunnel open on public port ", 5s);
    tunnel_port = port_after(server->process().err(), "tunnel open on public port ", ' ');
  }

  // A visitor of the front door whose request head has come back through the echo service.
  Connection joined_visitor() {
    Connection visitor = Connection::connect(server->address(), front_door);
    visitor.send(k_head);
    const auto echoed = visitor.receive(std::string(k_head).size());
    if (echoed != k_head) throw std::runtime_error("not joined: " + echoed);
    return visitor;
  }

  test_support::TempHome home;
  EchoService echo;
  std::unique_ptr<test_support::DevServer> server;
  std::unique_ptr<test_support::Background> mirror;
  std::uint16_t front_door = 0;
  std::uint16_t tunnel_port = 0;
};

bool echoes(Connection& connection, const std::string& bytes) {
  connection.send(bytes);
  return connection.receive(bytes.size()) == bytes;
}

}  // namespace

TEST(FrontDoorLimits, PastACapVisitorsGet503AndIdleOnesAreClosed) {
  const struct {
    std::vector<std::string> limits;
    std::string reply;  // what the visitor past the cap reads
    std::string log;    // and the front door's line about it
  } cases[] = {
      {{"--max-visitors-per-tunnel", "2", "--visitor-idle-timeout", "1"},
       "already carries 2 visitors, the most this server allows at once per tunnel (--max-visitors-per-tunnel)",
       "-> 503 (2 visitors for this tunnel already)"},
      {{"--max-visitors", "2", "--visitor-idle-timeout", "1"},
       "This server already carries 2 visitors, the most it allows at once (--max-visitors)",
       "-> 503 (2 visitors in all already)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limits.front());
    Published published(c.limits);
    auto idle = published.joined_visitor();
    auto active = published.joined_visitor();

    Connection refused = Connection::connect(published.server->address(), published.front_door);
    refused.send(k_head);
    const auto [reply, end] = refused.receive_to_end();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << reply;
    EXPECT_NE(reply.find(c.reply), std::string::npos) << reply;
    EXPECT_EQ(end, Connection::End::clean);
    EXPECT_TRUE(published.server->process().wait_for_output(c.log, 5s)) << published.server->process().err();

    // The joined visitors were not disturbed by the refusal.
    EXPECT_TRUE(echoes(idle, "still here?"));
    EXPECT_TRUE(echoes(active, "and here"));

    // One visitor stays busy, the other says nothing for longer than the
    // idle limit: only the quiet one is closed.
    bool idle_closed = false;
    for (int i = 0; i < 30 && !idle_closed; ++i) {
      ASSERT_TRUE(echoes(active, "tick " + std::to_string(i)));
      idle_closed = idle.closed_within(200ms);
    }
    EXPECT_TRUE(idle_closed);
    EXPECT_TRUE(published.server->process().wait_for_output("visitor closed after 1s without a byte either way", 5s))
        << published.server->process().err();
    EXPECT_TRUE(echoes(active, "after the other left"));

    // The closed visitor's place is free again; a half-close passes through
    // and the service's last words come back.
    auto next = published.joined_visitor();
    next.send("last");
    next.shutdown_send();
    const auto [tail, tail_end] = next.receive_to_end();
    EXPECT_EQ(tail, "lastbye\n");
    EXPECT_EQ(tail_end, Connection::End::clean);
  }
}

TEST(FrontDoorLimits, ATunnelRefusesPublicConnectionsPastItsCap) {
  Published published({"--max-tunnel-connections", "2"});
  ASSERT_NE(published.tunnel_port, 0) << published.server->process().err();
  Connection first = Connection::connect(published.server->address(), published.tunnel_port);
  Connection second = Connection::connect(published.server->address(), published.tunnel_port);
  EXPECT_TRUE(echoes(first, "one"));
  EXPECT_TRUE(echoes(second, "two"));

  Connection third = Connection::connect(published.server->address(), published.tunnel_port);
  EXPECT_TRUE(third.closed_within(5s));
  EXPECT_TRUE(
      published.server->process().wait_for_output("refused: 2 connections already (--max-tunnel-connections)", 5s))
      << published.server->process().err();
  EXPECT_TRUE(echoes(first, "one more"));

  // Once a forwarded connection ends, its place is free again.
  second.shutdown_send();
  EXPECT_EQ(second.receive_to_end().first, "bye\n");
  second.close();
  bool admitted = false;
  for (int i = 0; i < 50 && !admitted; ++i) {
    Connection again = Connection::connect(published.server->address(), published.tunnel_port);
    again.send("again");
    admitted = again.receive(5, 1s) == "again";
    if (!admitted) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(admitted);
}

// Visitors count from accept: two that never send a request head fill
// --max-visitors 2, so a third is answered 503 at once. None of them keeps its
// place past the idle limit, not even one that trickles a byte at a time
// (a request head must be complete within the limit, however it arrives).
TEST(FrontDoorLimits, VisitorsWithoutARequestHeadCountAndMeetTheIdleLimit) {
  test_support::DevServer server({"--public-http-port", "0", "--max-visitors", "2", "--visitor-idle-timeout", "1"});
  const auto port = test_support::port_after(server.process().out(), "public=");
  ASSERT_NE(port, 0) << server.process().out();
  Connection silent = Connection::connect(server.address(), port);
  Connection trickler = Connection::connect(server.address(), port);
  std::this_thread::sleep_for(100ms);  // both accepted and counted

  Connection refused = Connection::connect(server.address(), port);
  refused.send(k_head);
  const auto [reply, end] = refused.receive_to_end();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << reply;
  EXPECT_NE(reply.find("(--max-visitors)"), std::string::npos) << reply;

  const auto started = std::chrono::steady_clock::now();
  const std::string head = k_head;
  bool trickler_closed = false;
  for (std::size_t i = 0; i < head.size() - 4 && !trickler_closed; ++i) {
    try {
      trickler.send(head.substr(i, 1));
    } catch (const std::exception&) {
      trickler_closed = true;
    }
    if (!trickler_closed) trickler_closed = trickler.closed_within(300ms);
  }
  EXPECT_TRUE(trickler_closed) << "a trickling visitor kept its place";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_TRUE(silent.closed_within(2s)) << "a silent visitor kept its place";

  // Their places are free again.
  Connection next = Connection::connect(server.address(), port);
  next.send(k_head);
  const auto [answer, answer_end] = next.receive_to_end();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << answer;  // no tunnel is up
}

// --visitor-min-rate 1000 after a 2 s grace, through a real tunnel to a service
// that answers only once a request has ended: visitors that send too slowly
// while the service says nothing are closed with a log line, long before the
// 30 s idle limit, and everything else is untouched: a fast upload, a steady
// one above the rate, a visitor idle between two requests, one waiting 3 s
// for its answer.
TEST(FrontDoorLimits, VisitorsSendingBelowTheLeastRateWhileTheServiceIsSilentAreClosed) {
  EchoService answering(true);
  Published published({"--visitor-min-rate", "1000", "--visitor-min-rate-grace", "2", "--visitor-idle-timeout", "30"},
                      answering.port());
  const std::string head = "POST / HTTP/1.1\r\nHost: app.localhost\r\n\r\n";
  struct Case {
    const char* name;
    std::size_t chunk;                   // bytes sent at a time
    std::chrono::milliseconds interval;  // between chunks
    std::chrono::milliseconds lasting;   // for this long, then "END"
    bool closed;
  };
  const Case cases[] = {
      {"a byte every 300 ms", 1, 300ms, 15s, true},
      {"half the least rate", 100, 200ms, 15s, true},
      {"fast upload of 4 MiB", 4 << 20, 0ms, 0ms, false},
      {"steady upload at three times the rate", 600, 200ms, 5s, false},
  };
  std::vector<std::thread> visitors;
  std::mutex lock;
  std::vector<std::string> outcomes(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    visitors.emplace_back([&, i] {
      const Case& c = cases[i];
      std::string outcome;
      try {
        Connection visitor = Connection::connect(published.server->address(), published.front_door);
        visitor.send(head);
        const auto started = std::chrono::steady_clock::now();
        bool closed = false;
        do {
          try {
            visitor.send(std::string(c.chunk, 'x'));
          } catch (const std::exception&) {
            closed = true;
            break;
          }
          closed = visitor.closed_within(c.interval);
        } while (!closed && std::chrono::steady_clock::now() - started < c.lasting);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (closed) {
          outcome = "closed after " + std::to_string(took) + " s";
        } else {
          visitor.send("END");
          outcome = visitor.receive(3, 10s) == "ok\n" ? "answered" : "no answer";
        }
      } catch (const std::exception& e) {
        outcome = std::string("failed: ") + e.what();
      }
      std::lock_guard guard(lock);
      outcomes[i] = outcome;
    });
  }
  // Meanwhile: a visitor idle for longer than the grace between two
  // requests, and one that waits 3 s for its answer without sending.
  {
    Connection keep_alive = Connection::connect(published.server->address(), published.front_door);
    keep_alive.send(head + "first END");
    EXPECT_EQ(keep_alive.receive(3, 10s), "ok\n");
    std::this_thread::sleep_for(3s);
    keep_alive.send("second END");
    EXPECT_EQ(keep_alive.receive(3, 10s), "ok\n") << "a visitor idle between two requests was closed";
    Connection waiting = Connection::connect(published.server->address(), published.front_door);
    waiting.send(head + "WAIT END");
    EXPECT_EQ(waiting.receive(3, 10s), "ok\n") << "a visitor waiting for its answer was closed";
  }
  for (auto& t : visitors) t.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::cout << cases[i].name << ": " << outcomes[i] << "\n";
    SCOPED_TRACE(cases[i].name);
    if (cases[i].closed) {
      // The grace, then at most one more interval; well within the idle limit.
      EXPECT_TRUE(outcomes[i].starts_with("closed after ")) << outcomes[i];
      if (outcomes[i].starts_with("closed after ")) {
        EXPECT_LT(std::stod(outcomes[i].substr(13)), 8.0) << outcomes[i];
      }
    } else {
      EXPECT_EQ(outcomes[i], "answered");
    }
  }
  EXPECT_TRUE(published.server->process().wait_for_output("visitor closed for sending too slowly: the peer sent ", 5s))
      << published.server->process().err();
  const auto log = published.server->process().err();
  int slow = 0;
  for (auto at = log.find("closed for sending too slowly"); at != std::string::npos;
       at = log.find("closed for sending too slowly", at + 1)) {
    ++slow;
  }
  EXPECT_EQ(slow, 2) << log;
  EXPECT_NE(log.find("(--visitor-min-rate 1000, --visitor-min-rate-grace 2s)"), std::string::npos) << log;
}
