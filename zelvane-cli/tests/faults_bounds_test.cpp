// `zelvane mirror --reconnect` against a hostile tunnel server that floods
// every control connection with Connection messages and closes it: the set-up
// bound holds per tunnel across the reconnects (not per control connection),
// the Connection messages of a control connection that has ended are dropped,
// and descriptors, memory and the local service's connections at once stay
// within the tunnel's bounds. The figures are printed for the notes.
#include <unistd.h>

#include <algorithm>

#include "faults_support.hpp"
#include "test_support/sockets.hpp"
#include "test_support/tcp_table.hpp"

using namespace faults_test;

namespace {

// Sockets of any process in SYN_SENT or ESTABLISHED towards 127.0.0.1:`port`.
int connections_to(std::uint16_t port) {
  const std::string wanted = test_support::tcp_table_address("127.0.0.1", port);
  int count = 0;
  for (const auto& socket : test_support::tcp_sockets()) {
    if (socket.remote == wanted &&
        (socket.state == test_support::k_tcp_established || socket.state == test_support::k_tcp_syn_sent)) {
      ++count;
    }
  }
  return count;
}

}  // namespace

TEST(FaultsBounds, ConnectionFloodsAcrossReconnectsStayWithinOneSetUpBound) {
  // The local service accepts everything and holds it open, so every local
  // connect that starts is counted until the client closes it.
  Service local([](Socket& socket, int) { socket.receive_until("never", std::chrono::milliseconds(20000)); }, true);
  zelvane_test::Account account({"--auto-approve", "--tunnel-fault", "connection-flood"});
  account.login();
  test_support::Background mirror({test_support::zelvane_bin().string(), "mirror", "--reconnect", "--plain", "-p",
                                   std::to_string(local.port()), "app.localhost"},
                                  account.options());
  ASSERT_TRUE(mirror.wait_for_output("Connection established", 20s)) << mirror.err();
  const pid_t pid = mirror.pid();
  int most_fds = 0, most_local = 0;
  long most_rss = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 12s) {
    most_fds = std::max(most_fds, open_fds(pid));
    most_rss = std::max(most_rss, rss_kib(pid));
    most_local = std::max(most_local, connections_to(local.port()));
    std::this_thread::sleep_for(50ms);
  }
  const auto log = account.server().process().err();
  int floods = 0;
  for (auto at = log.find("flooding"); at != std::string::npos; at = log.find("flooding", at + 1)) ++floods;
  std::cout << "connection floods of " << 3000 << " over " << floods << " control connections in 12 s: descriptors "
            << most_fds << ", RSS KiB " << most_rss << ", local connections at once " << most_local
            << ", local connections accepted " << local.accepted() << "\n";
  EXPECT_GE(floods, 1);
  // The tunnel's bounds, whatever the number of control connections: 64 in
  // set-up and 1,024 joined (an Accept the server then drops is joined until
  // the server closes it), each holding a server connection and a local socket.
  EXPECT_LE(most_local, 64 + 1024);
  EXPECT_LE(most_fds, 2 * (64 + 1024) + 32);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LE(most_rss, 128 * 1024);
#endif
  EXPECT_EQ(mirror.wait(0ms), std::nullopt) << "mirror ended under the flood";
}
