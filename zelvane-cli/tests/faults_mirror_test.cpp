// A running `zelvane mirror` under faults: connections cut or reset by either
// side, a local service that never reads, a visitor trickling bytes, many
// short connections, and the server going away.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>

#include "faults_support.hpp"

using namespace faults_test;

namespace {

// The service's answer to one request line: `size` bytes of 'x' after a header.
std::string reply(std::size_t size) {
  return "OK " + std::to_string(size) + "\n" + std::string(size, 'x');
}

// Reads one line and answers with reply(k_reply_size), then closes.
constexpr std::size_t k_reply_size = 200000;
void answer_line(Socket& socket, int) {
  if (socket.receive_until("\n").find('\n') == std::string::npos) return;
  socket.send(reply(k_reply_size));
}

// One request through the tunnel gets its whole answer.
void expect_round_trip(const Mirror& mirror) {
  Socket visitor = mirror.visit();
  ASSERT_TRUE(visitor.send("GET /\n"));
  EXPECT_EQ(visitor.receive_all(), reply(k_reply_size));
}

// The mirror is still running (not ended, not hung in a way that stops serving).
void expect_running(Mirror& mirror) {
  EXPECT_FALSE(mirror.process().wait(0ms).has_value()) << mirror.process().err();
}

}  // namespace

TEST(FaultsMirror, ResetMidTransferByEitherSideLeavesTheTunnelServing) {
  // Connection 0: the visitor resets while the service streams a large answer.
  // Connection 1: the service resets after a first chunk.
  // Every later connection: a normal answer.
  std::atomic<bool> service_saw_end{false};
  Service service(
      [&](Socket& socket, int index) {
        if (socket.receive_until("\n").find('\n') == std::string::npos) return;
        if (index == 0) {
          const std::string chunk(64 * 1024, 'y');
          // Stops once the tunnel passes the visitor's reset on as a closed connection.
          for (int i = 0; i < 4096 && socket.send(chunk, 30s); ++i) {
          }
          service_saw_end = true;
        } else if (index == 1) {
          socket.send(std::string(32 * 1024, 'z'));
          socket.reset();
        } else {
          socket.send(reply(k_reply_size));
        }
      },
      true);
  Mirror mirror(service.port());

  Socket first = mirror.visit();
  ASSERT_TRUE(first.send("GET /stream\n"));
  EXPECT_EQ(first.receive_until(std::string(1000, 'y')).substr(0, 1000), std::string(1000, 'y'));
  first.reset();
  for (int i = 0; i < 150 && !service_saw_end; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(service_saw_end) << "the service's side of a reset visitor was never closed";

  Socket second = mirror.visit();
  ASSERT_TRUE(second.send("GET /cut\n"));
  EXPECT_TRUE(second.closed_within(10s)) << "the visitor of a reset service connection was left open";

  for (int round = 0; round < 3; ++round) expect_round_trip(mirror);
  expect_running(mirror);
}

TEST(FaultsMirror, ServiceThatNeverReadsDoesNotStallOtherConnections) {
  std::vector<Socket> parked;
  std::mutex parked_mutex;
  Service service(
      [&](Socket& socket, int index) {
        if (index == 0) {  // accepts, never reads, keeps the connection open
          std::lock_guard lock(parked_mutex);
          parked.push_back(std::move(socket));
          return;
        }
        answer_line(socket, index);
      },
      false);
  Mirror mirror(service.port());

  // The stuck visitor pushes until every buffer on the way is full.
  Socket stuck = mirror.visit();
  const std::string chunk(256 * 1024, 's');
  int sent_chunks = 0;
  while (sent_chunks < 256 && stuck.send(chunk, 1500ms)) ++sent_chunks;
  EXPECT_LT(sent_chunks, 256) << "nothing pushed back on a service that never reads";

  for (int round = 0; round < 3; ++round) expect_round_trip(mirror);
  expect_running(mirror);
}

TEST(FaultsMirror, VisitorTricklingOneByteAtATimeGetsTheWholeAnswer) {
  Service service(answer_line, false);
  Mirror mirror(service.port());
  Socket visitor = mirror.visit();
  for (const char byte : std::string("GET /slowly HTTP/1.0\n")) {
    ASSERT_TRUE(visitor.send(std::string(1, byte)));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(visitor.receive_all(), reply(k_reply_size));
}

TEST(FaultsMirror, TwoThousandShortConnectionsLeaveNoDescriptorsOrMemoryBehind) {
  constexpr int k_connections = 2000;
  constexpr int k_warm_up = 100;
  Service service(
      [](Socket& socket, int) {
        if (socket.receive_until("\n").find('\n') == std::string::npos) return;
        socket.send("pong\n");
      },
      false);
  Mirror mirror(service.port());
  const pid_t pid = mirror.process().pid();
  auto one = [&] {
    Socket visitor = mirror.visit();
    if (!visitor.send("ping\n")) return false;
    return visitor.receive_all() == "pong\n";
  };
  auto settle = [] { std::this_thread::sleep_for(1500ms); };

  for (int i = 0; i < k_warm_up; ++i) ASSERT_TRUE(one()) << i;
  settle();
  const int fds_before = open_fds(pid);
  const long rss_before = rss_kib(pid);
  int failures = 0;
  for (int i = 0; i < k_connections; ++i) failures += one() ? 0 : 1;
  settle();
  const int fds_after = open_fds(pid);
  const long rss_after = rss_kib(pid);
  RecordProperty("fds_before", fds_before);
  RecordProperty("fds_after", fds_after);
  RecordProperty("rss_kib_before", static_cast<int>(rss_before));
  RecordProperty("rss_kib_after", static_cast<int>(rss_after));
  std::printf("fds %d -> %d, VmRSS %ld KiB -> %ld KiB over %d connections\n", fds_before, fds_after, rss_before,
              rss_after, k_connections);

  EXPECT_EQ(failures, 0);
  EXPECT_LE(fds_after, fds_before + 2);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds freed memory in quarantine, so resident memory grows
  // by design there; the descriptor count above still catches leaks.
#else
  // A leak of even 1 KiB per connection would pass 2 MiB.
  EXPECT_LE(rss_after, rss_before + 2048);
#endif
  expect_running(mirror);
}

TEST(FaultsMirror, ServerClosingTheControlConnectionEndsMirrorQuietly) {
  // The cut-mid-transfer switch first breaks a forwarded connection; the
  // tunnel stays; then the server process is killed outright, which closes
  // the control connection: mirror ends with status 0 and prints nothing more.
  Service service(
      [](Socket& socket, int) {
        if (socket.receive_until("\n").find('\n') == std::string::npos) return;
        socket.send(std::string(4 << 20, 'b'), 10s);
      },
      true);
  Mirror mirror(service.port(), {"--tunnel-fault", "close-mid-transfer"});
  Socket visitor = mirror.visit();
  ASSERT_TRUE(visitor.send("GET /big\n"));
  const auto got = visitor.receive_all(10s);
  EXPECT_LT(got.size(), std::size_t{4 << 20});
  expect_running(mirror);
  const std::string printed = mirror.process().out();

  mirror.account().server().process().signal(SIGKILL);
  const auto status = mirror.process().wait(15s);
  ASSERT_TRUE(status.has_value()) << "mirror hung after the server went away";
  EXPECT_EQ(*status, 0) << mirror.process().err();
  EXPECT_EQ(mirror.process().out(), printed);
  EXPECT_EQ(mirror.process().err(), "");
}
