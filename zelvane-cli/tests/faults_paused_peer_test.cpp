// A forwarded connection whose reader pauses is a living peer: a visitor that
// stops reading a download, or a local service that stops reading an upload,
// for longer than the dead-peer bound gets every byte afterwards, with short
// injected figures and with the shipped ones (a 60 s pause). A server that
// vanishes in the middle of a transfer is still noticed within the documented
// bound, and a peer that closes abruptly after receiving everything is no
// error. Real zelvane and zelvane-devserver processes on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>

#include "faults_support.hpp"
#include "test_support/process.hpp"
#include "test_support/tcp_table.hpp"
#include "test_support/temp_home.hpp"

using namespace faults_test;

namespace {

// Short keepalive figures for both sides: the client's (ZELVANE_TUNNEL_LIMITS)
// and the devserver's (its flags), idle 1 s + 2 probes 1 s apart. Their 3 s
// bound is also the dead-peer bound of every joined connection.
const std::vector<std::string> k_server_keepalive = {"--keepalive-idle",   "1", "--keepalive-interval", "1",
                                                     "--keepalive-probes", "2"};
constexpr const char* k_client_keepalive = "keepalive_idle=1s,keepalive_interval=1s,keepalive_probes=2";
// Larger than every socket buffer on the way, so that the pause closes the
// receive window all along the path up to the sender.
constexpr std::size_t k_transfer = 64u << 20;
constexpr std::size_t k_before_pause = 1u << 20;

// The byte at `offset` of a transfer: a pattern that a lost or repeated
// chunk would shift.
char pattern_at(std::size_t offset) {
  return static_cast<char>('a' + (offset / 4093 + offset) % 26);
}

// Sends `size` pattern bytes; false when the connection fails or takes nothing for `stall`.
bool send_pattern(int fd, std::size_t size, std::chrono::milliseconds stall) {
  std::vector<char> chunk(64 * 1024);
  std::size_t sent = 0;
  while (sent < size) {
    const std::size_t n = std::min(chunk.size(), size - sent);
    for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern_at(sent + i);
    std::size_t off = 0;
    while (off < n) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(stall.count())) != 1) return false;
      const ssize_t w = ::send(fd, chunk.data() + off, n - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<std::size_t>(w);
    }
    sent += n;
  }
  return true;
}

// Reads pattern bytes from `offset` on, up to `limit` bytes or the end of the
// stream. Returns how many arrived intact; stops at the first wrong byte or
// when nothing arrives for `stall`.
std::size_t receive_pattern(int fd, std::size_t offset, std::size_t limit, std::chrono::milliseconds stall,
                            bool quick_ack = false) {
  std::vector<char> chunk(64 * 1024);
  std::size_t got = 0;
  while (got < limit) {
    // Acknowledges at once instead of after the delayed-ACK pause, so a reset
    // that follows cannot overtake the acknowledgement of the last bytes.
    const int on = 1;
    if (quick_ack) ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(stall.count())) != 1) break;
    const ssize_t r = ::recv(fd, chunk.data(), std::min(chunk.size(), limit - got), 0);
    if (r <= 0) break;
    for (ssize_t i = 0; i < r; ++i) {
      if (chunk[static_cast<std::size_t>(i)] != pattern_at(offset + got)) return got;
      ++got;
    }
  }
  return got;
}

// Established connections from this machine to `address`:8443, by local port.
std::set<std::uint16_t> tunnel_connections(const std::string& address) {
  const std::string wanted = test_support::tcp_table_address(address, 8443);
  std::set<std::uint16_t> ports;
  for (const auto& socket : test_support::tcp_sockets()) {
    if (socket.remote == wanted && socket.state == test_support::k_tcp_established) {
      ports.insert(
          static_cast<std::uint16_t>(std::stoul(socket.local.substr(socket.local.find(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

bool is_root() {
  return ::geteuid() == 0;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

const test_support::EnvMap k_debug_log = {{"ZELVANE_LOG", "info"}};
const test_support::EnvMap k_short_keepalive = {{"ZELVANE_LOG", "info"}, {"ZELVANE_TUNNEL_LIMITS", k_client_keepalive}};

// The figures a paused reader is tried with, and how long it pauses: longer
// than every timeout it could meet (the dead-peer bound, which was also the
// user timeout that once reset such connections). The shipped figures are
// tried as they are, so that a limit no setting reaches would show too.
struct PauseCase {
  const char* name;
  std::vector<std::string> server_args;
  test_support::EnvMap env;
  std::chrono::seconds pause;
};

const PauseCase k_pause_cases[] = {
    // Three times the injected 3 s bound.
    {"ShortLimits", k_server_keepalive, k_short_keepalive, 10s},
    // Twice the shipped 30 s bound (idle 15 s + 3 probes 5 s apart).
    {"ShippedLimits", {}, k_debug_log, 60s},
};

// Names the case in test output instead of dumping its bytes.
[[maybe_unused]] void PrintTo(const PauseCase& c, std::ostream* os) {
  *os << c.name;
}

class FaultsPausedReader : public ::testing::TestWithParam<PauseCase> {};

}  // namespace

// The visitor reads the first megabyte of a download, stops reading for
// the case's pause (the window closes back to the client's socket toward the
// server), then reads on: every byte arrives, in order.
TEST_P(FaultsPausedReader, VisitorPausingADownloadGetsEveryByte) {
  const PauseCase& c = GetParam();
  Service service(
      [](Socket& socket, int) {
        if (socket.receive_until("\n").find('\n') == std::string::npos) return;
        send_pattern(socket.fd(), k_transfer, 120s);
      },
      true);
  Mirror mirror(service.port(), c.server_args, c.env);
  Socket visitor = mirror.visit();
  ASSERT_TRUE(visitor.send("GET /large\n"));
  ASSERT_EQ(receive_pattern(visitor.fd(), 0, k_before_pause, 10s), k_before_pause);
  std::this_thread::sleep_for(c.pause);
  EXPECT_EQ(receive_pattern(visitor.fd(), k_before_pause, k_transfer, 10s), k_transfer - k_before_pause);
  EXPECT_EQ(count_of(mirror.process().err(), "connection exited with error"), 0u) << mirror.process().err();
}

// The local service reads the first megabyte of an upload, stops reading for
// the case's pause (the window of the client's local socket closes), then
// reads on: every byte arrives and its count goes back to the visitor.
TEST_P(FaultsPausedReader, ServicePausingAnUploadGetsEveryByte) {
  const PauseCase& c = GetParam();
  std::atomic<std::size_t> received{0};
  Service service(
      [&received, pause = c.pause](Socket& socket, int) {
        std::size_t got = receive_pattern(socket.fd(), 0, k_before_pause, 10s);
        if (got == k_before_pause) {
          std::this_thread::sleep_for(pause);
          got += receive_pattern(socket.fd(), got, k_transfer, 10s);
        }
        received = got;
        socket.send("got " + std::to_string(got) + "\n");
      },
      true);
  Mirror mirror(service.port(), c.server_args, c.env);
  Socket visitor = mirror.visit();
  EXPECT_TRUE(send_pattern(visitor.fd(), k_transfer, c.pause + 20s));
  EXPECT_EQ(visitor.receive_until("\n", 20s), "got " + std::to_string(k_transfer) + "\n");
  EXPECT_EQ(received.load(), k_transfer);
  EXPECT_EQ(count_of(mirror.process().err(), "connection exited with error"), 0u) << mirror.process().err();
}

INSTANTIATE_TEST_SUITE_P(Figures, FaultsPausedReader, ::testing::ValuesIn(k_pause_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The server vanishes (every packet of one forwarded connection dropped, no
// FIN, no reset) while the local service streams to a visitor: the client
// notices within the dead-peer bound (the keepalive bound, 3 s here, without
// an answer, confirmed by two checks a tenth of it apart) and resets the local
// service's connection; the devserver notices within its own (3 s here too)
// and ends the visitor's.
TEST(FaultsPausedPeer, ServerVanishingMidTransferIsNoticedWithinTheBound) {
  if (!is_root()) GTEST_SKIP() << "dropping packets with nftables needs root";
  std::atomic<bool> service_saw_end{false};
  std::atomic<std::int64_t> ended_at_ms{0};
  Service service(
      [&](Socket& socket, int) {
        if (socket.receive_until("\n").find('\n') == std::string::npos) return;
        send_pattern(socket.fd(), std::size_t{1} << 34, 120s);  // until the connection fails
        ended_at_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        service_saw_end = true;
      },
      true);
  Mirror mirror(service.port(), k_server_keepalive, k_short_keepalive);
  const std::string address = mirror.account().server().address();
  const auto before = tunnel_connections(address);
  Socket visitor = mirror.visit();
  ASSERT_TRUE(visitor.send("GET /endless\n"));
  ASSERT_EQ(receive_pattern(visitor.fd(), 0, k_before_pause, 10s), k_before_pause);
  std::set<std::uint16_t> forwarded;
  for (const auto port : tunnel_connections(address)) {
    if (!before.contains(port)) forwarded.insert(port);
  }
  ASSERT_EQ(forwarded.size(), 1u);
  const std::string port = std::to_string(*forwarded.begin());
  // Dropped where packets arrive, so the sender's TCP sends them and waits for
  // answers as it would on a real network (an output drop fails the send locally).
  const std::string table = "zelvane_vanish_fwd_" + std::to_string(::getpid());
  const std::string rules = "table ip " + table + " { chain in { type filter hook input priority 0; ip daddr " +
                            address + " tcp dport 8443 tcp sport " + port + " drop; ip saddr " + address +
                            " tcp sport 8443 tcp dport " + port + " drop; }; }";
  const auto rules_file = test_support::make_temp_dir("nft") / "vanish.nft";
  std::ofstream(rules_file) << rules << "\n";
  const auto added = test_support::run({"/usr/sbin/nft", "-f", rules_file.string()});
  if (added.exit_code != 0) GTEST_SKIP() << "nftables unavailable: " << added.err;
  const auto vanished = std::chrono::steady_clock::now();
  // The visitor keeps reading what is already on its way, so the devserver's
  // side stays busy too, until the devserver notices the vanished client
  // within its own bound and ends the visitor's connection.
  std::atomic<bool> visitor_saw_end{false};
  std::atomic<std::int64_t> visitor_ended_at_ms{0};
  std::thread reader([&] {
    receive_pattern(visitor.fd(), k_before_pause, k_transfer, 50s);
    visitor_ended_at_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    visitor_saw_end = true;
  });
  for (int i = 0; i < 500 && !(service_saw_end && visitor_saw_end); ++i) std::this_thread::sleep_for(100ms);
  ::shutdown(visitor.fd(), SHUT_RDWR);  // ends the reader if the devserver never did
  reader.join();
  test_support::run({"/usr/sbin/nft", "delete", "table", "ip", table});
  ASSERT_TRUE(service_saw_end) << "the local service's connection was never closed";
  const auto took = std::chrono::milliseconds(ended_at_ms.load()) -
                    std::chrono::duration_cast<std::chrono::milliseconds>(vanished.time_since_epoch());
  EXPECT_GE(took, 2900ms);
  EXPECT_LE(took, 10s);  // the built-in figures would take 30 s
  const auto visitor_took = std::chrono::milliseconds(visitor_ended_at_ms.load()) -
                            std::chrono::duration_cast<std::chrono::milliseconds>(vanished.time_since_epoch());
  EXPECT_LE(visitor_took, 10s) << "the devserver did not notice the vanished client within its bound";
  EXPECT_NE(mirror.process().err().find("connection exited with error"), std::string::npos) << mirror.process().err();
  // The control connection was left alone and still serves.
  EXPECT_FALSE(mirror.process().wait(0ms).has_value()) << mirror.process().err();
}

// A peer that resets its connection (SO_LINGER 0) once it has received
// everything, the other side's end included, lost nothing: the connection
// ends without an error. One that resets halfway lost bytes, and that is
// reported.
TEST(FaultsPausedPeer, AbruptCloseIsAnErrorOnlyWhenBytesWereLost) {
  constexpr std::size_t k_size = 4u << 20;
  constexpr int k_connections = 10;
  struct Case {
    const char* name;
    bool upload;           // the visitor sends, the service receives; else the reverse
    std::size_t received;  // what the receiver takes before it resets
    bool error;
  };
  const Case cases[] = {
      {"service resets after the whole upload", true, k_size, false},
      {"service resets halfway through an upload", true, k_size / 2, true},
      {"visitor resets after the whole download", false, k_size, false},
      {"visitor resets halfway through a download", false, k_size / 2, true},
  };
  // The sender sends k_size bytes and half-closes; the receiver takes
  // `received` bytes (and the end, when that is all), then resets.
  // Halfway, more is sent than every buffer on the way holds: bytes that a
  // peer's TCP acknowledged but its program never read look delivered.
  auto send_all = [&](Socket& socket, const Case& c) {
    send_pattern(socket.fd(), c.received == k_size ? k_size : k_size * 16, 20s);
    ::shutdown(socket.fd(), SHUT_WR);
  };
  auto receive_then_reset = [&](Socket& socket, const Case& c) {
    if (receive_pattern(socket.fd(), 0, c.received, 20s, true) != c.received) return false;
    if (c.received == k_size && !socket.closed_within(20s)) return false;
    // Sends the acknowledgement still held back (of the end, or of the last
    // bytes when many arrived at once) before the reset, which carries none.
    const int on = 1;
    ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    socket.reset();
    return true;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service service(
        [&](Socket& socket, int) {
          if (c.upload) {
            receive_then_reset(socket, c);
            return;
          }
          if (socket.receive_until("\n").find('\n') == std::string::npos) return;
          send_all(socket, c);
          socket.receive_all(20s);  // stays open until the visitor's end arrives
        },
        true);
    Mirror mirror(service.port(), {}, k_debug_log);
    for (int i = 0; i < k_connections; ++i) {
      Socket visitor = mirror.visit();
      if (c.upload) {
        send_all(visitor, c);
        EXPECT_TRUE(visitor.closed_within(20s));
      } else {
        ASSERT_TRUE(visitor.send("GET /\n"));
        EXPECT_TRUE(receive_then_reset(visitor, c));
      }
    }
    for (int i = 0; i < 300 && count_of(mirror.process().err(), "connection exited") < k_connections; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    const auto& log = mirror.process().err();
    EXPECT_EQ(count_of(log, "connection exited"), static_cast<std::size_t>(k_connections)) << log;
    EXPECT_EQ(count_of(log, "connection exited with error"), c.error ? k_connections : 0u) << log;
  }
}
