// `zelvane mirror` on networks that fail: deadlines on a server that accepts
// and says nothing, a server that vanishes without FIN or RST, a flood of
// visitors while the local service stalls, a server killed and started again
// under --reconnect, a session that is gone when reconnecting, and the live
// status line on a terminal. Every case runs the real zelvane executable
// against a real zelvane-devserver process.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "faults_support.hpp"
#include "test_support/sockets.hpp"
#include "test_support/tcp_table.hpp"

using namespace faults_test;
using zelvane_test::Account;

namespace {

// Socket inodes among the open descriptors of process `pid`.
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (!link_ec && target.starts_with("socket:[") && target.ends_with("]")) {
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  return inodes;
}

// Sockets of process `pid` in SYN_SENT towards 127.0.0.1:`port` (the kernel's
// TCP table, matched by inode). Sockets the child inherited from this test process (the
// stalled listener's fillers) never count, whatever state they are in.
int connects_in_flight(pid_t pid, std::uint16_t port) {
  auto owned = socket_inodes(pid);
  for (const auto& inherited : socket_inodes(::getpid())) owned.erase(inherited);
  const std::string wanted = test_support::tcp_table_address("127.0.0.1", port);
  int count = 0;
  for (const auto& socket : test_support::tcp_sockets()) {
    if (socket.remote == wanted && socket.state == test_support::k_tcp_syn_sent && owned.contains(socket.inode))
      ++count;
  }
  return count;
}

std::optional<std::uint16_t> public_port_in(const std::string& log) {
  std::smatch match;
  std::optional<std::uint16_t> last;
  const std::regex pattern("app.localhost: tunnel open on public port ([0-9]+)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), pattern); it != std::sregex_iterator(); ++it) {
    last = static_cast<std::uint16_t>(std::stoi((*it)[1]));
  }
  return last;
}

// A service that answers one line with "hello\n" and closes.
Service hello_service() {
  return Service(
      [](Socket& socket, int) {
        if (socket.receive_until("\n").find('\n') == std::string::npos) return;
        socket.send("hello\n");
      },
      true);
}

// A user with a devserver that can be killed and started again on the same
// data folder and address, and `zelvane mirror --reconnect` running.
class Reconnecting {
 public:
  explicit Reconnecting(std::uint16_t local_port, std::vector<std::string> extra = {},
                        const test_support::EnvMap& env = {}) {
    account_.login();
    std::vector<std::string> argv = {test_support::zelvane_bin().string(), "mirror",       "--reconnect", "-p",
                                     std::to_string(local_port),           "app.localhost"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    mirror_ = std::make_unique<test_support::Background>(argv, account_.options(env));
    if (!mirror_->wait_for_output("Connection established", 20s)) {
      throw std::runtime_error("mirror did not start: " + mirror_->out() + mirror_->err());
    }
  }

  Account& account() { return account_; }
  test_support::Background& mirror() { return *mirror_; }

  // SIGKILL to whichever devserver runs now.
  void kill_server() {
    if (restarted_) {
      restarted_->signal(SIGKILL);
      restarted_->wait(5s);
    } else {
      account_.server().process().signal(SIGKILL);
      account_.server().process().wait(5s);
    }
  }
  // A new devserver on the same data folder and address.
  void start_server() {
    const auto& server = account_.server();
    restarted_.reset();
    restarted_ = std::make_unique<test_support::Background>(std::vector<std::string>{
        test_support::devserver_bin().string(), "--data-dir", server.data_dir().string(), "--http-address",
        server.address(), "--tunnel-address", server.address(), "--auto-approve"});
    if (!restarted_->wait_for_output("zelvane-devserver ready:", 20s)) {
      throw std::runtime_error("devserver did not restart: " + restarted_->err());
    }
  }
  // The public port the running devserver gave the tunnel, once it has.
  std::optional<std::uint16_t> public_port(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    do {
      auto& server = restarted_ ? *restarted_ : account_.server().process();
      if (auto port = public_port_in(server.err() + server.out())) return port;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }

 private:
  Account account_;
  std::unique_ptr<test_support::Background> mirror_;
  std::unique_ptr<test_support::Background> restarted_;
};

bool is_root() {
  return ::geteuid() == 0;
}

}  // namespace

// A tunnel server that accepts TCP and then says nothing, and one whose
// accept queue is full so the TCP connect itself hangs: both end at the
// deadline ZELVANE_TUNNEL_LIMITS sets, with the step's prefix.
TEST(MirrorResilience, SilentServerHitsTheConnectAndHandshakeDeadlines) {
  struct Case {
    const char* name;
    bool fill_backlog;
    const char* expected;
  };
  const Case cases[] = {
      {"accepts, never speaks", false,
       "Failed to start mirror: An unexpected error occurred: TLS handshake error: deadline has elapsed\n"},
      {"accept queue full", true,
       "Failed to start mirror: An unexpected error occurred: TCP connect error: deadline has elapsed\n"},
  };
  Account account;
  account.login();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = test_support::free_loopback_address();
    // A listener that never accepts: a TLS handshake waits forever; with its
    // accept queue full, further SYNs are dropped and a TCP connect waits too.
    test_support::Listener server(8443, address, c.fill_backlog ? 0 : 64);
    if (c.fill_backlog) server.fill_accept_queue();
    const auto started = std::chrono::steady_clock::now();
    const auto result = account.zelvane({"mirror", "-p", "9", "--host", address, "app.localhost"},
                                        {{"ZELVANE_TUNNEL_LIMITS", "connect=700ms,handshake=700ms,issuance_pause=0s"}});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    EXPECT_NE(result.err.find(c.expected), std::string::npos) << result.err;
    EXPECT_GE(took, 700ms);
    EXPECT_LT(took, 8s);  // one 700 ms deadline, far below the built-in 10 s
  }
}

// Visitors arrive faster than the local service takes connections: the
// local connects stall, and the client keeps at most 64 of them in flight
// and its descriptors bounded, however many Connection messages arrive.
TEST(MirrorResilience, ConnectionFloodStaysWithinTheSetUpBound) {
  test_support::Listener local(0, "127.0.0.1", 0);  // never accepts
  local.fill_accept_queue();
  Mirror mirror(local.port());
  const pid_t pid = mirror.process().pid();
  const int fds_before = open_fds(pid);
  const long rss_before = rss_kib(pid);

  std::vector<Socket> visitors;
  for (int i = 0; i < 400; ++i) visitors.push_back(mirror.visit());
  int most_connects = 0, most_fds = 0;
  long most_rss = 0;
  // At least 4 s of samples, and on a loaded machine up to 20 s for the
  // set-ups to reach their local connects.
  for (int i = 0; i < 200 && (i < 40 || most_connects < 32); ++i) {
    most_connects = std::max(most_connects, connects_in_flight(pid, local.port()));
    most_fds = std::max(most_fds, open_fds(pid));
    most_rss = std::max(most_rss, rss_kib(pid));
    std::this_thread::sleep_for(100ms);
  }
  std::cout << "flood of 400: connects in flight " << most_connects << ", descriptors " << fds_before << " -> "
            << most_fds << ", RSS KiB " << rss_before << " -> " << most_rss << "\n";
  EXPECT_GE(most_connects, 32) << "the set-ups did not reach the local connect";
  EXPECT_LE(most_connects, 64);
  // Each set-up holds a server connection and a local socket.
  EXPECT_LE(most_fds, fds_before + 2 * 64 + 8);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds freed memory in quarantine and pads every block, so
  // resident memory says little there; the descriptor bound above still holds.
#else
  EXPECT_LE(most_rss, rss_before + 16 * 1024);
#endif
  EXPECT_EQ(mirror.process().wait(0ms), std::nullopt) << "mirror ended under the flood";
}

// The devserver killed with SIGKILL and started again on the same data
// folder, several times: each time mirror reports the loss, comes back by
// itself, and a visitor gets through on the (new) public port.
TEST(MirrorResilience, ServerKilledAndRestartedIsReconnectedWithoutRestartingMirror) {
  Service service = hello_service();
  Reconnecting run(service.port());
  std::vector<double> to_first_byte_ms;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    run.kill_server();
    ASSERT_TRUE(run.mirror().wait_for_output("🔄 Tunnel down (", 15s)) << run.mirror().err();
    const auto restarted = std::chrono::steady_clock::now();
    run.start_server();
    // The restarted server's log starts empty, so its port line is this tunnel's.
    const auto port = run.public_port(45s);
    ASSERT_TRUE(port.has_value()) << run.mirror().err();
    std::string answer;
    for (int i = 0; i < 50 && answer.empty(); ++i) {
      Socket visitor = Socket::connect(run.account().server().address(), *port);
      if (visitor.send("GET\n")) answer = visitor.receive_until("\n", 2s);
    }
    EXPECT_EQ(answer, "hello\n");
    to_first_byte_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - restarted).count());
    EXPECT_EQ(run.mirror().wait(0ms), std::nullopt);
  }
  const std::string out = run.mirror().out();
  size_t reconnected = 0;
  for (auto pos = out.find("✨ Reconnected\n"); pos != std::string::npos; pos = out.find("✨ Reconnected\n", pos + 1))
    ++reconnected;
  EXPECT_EQ(reconnected, 3u) << out;
  std::sort(to_first_byte_ms.begin(), to_first_byte_ms.end());
  std::cout << "server start to first forwarded byte, median of " << to_first_byte_ms.size()
            << " restarts: " << to_first_byte_ms[to_first_byte_ms.size() / 2] << " ms\n";
}

// The control connection cut under a running download: the download
// completes on its own connection while mirror reconnects.
TEST(MirrorResilience, LosingTheControlConnectionLeavesRunningDownloadsAlone) {
  if (!is_root()) GTEST_SKIP() << "cutting one socket with ss -K needs root";
  const std::string body(8 << 20, 'd');
  Service service(
      [&body](Socket& socket, int) {
        if (socket.receive_until("\n").find('\n') == std::string::npos) return;
        for (std::size_t sent = 0; sent < body.size(); sent += 1 << 20) {
          socket.send(body.substr(sent, 1 << 20), 10s);
          std::this_thread::sleep_for(100ms);  // still running when the control connection goes
        }
      },
      true);
  Reconnecting run(service.port());
  const auto port = run.public_port(5s);
  ASSERT_TRUE(port.has_value());
  // Before any visitor, the mirror's one connection to port 8443 is the control connection.
  const std::string address = run.account().server().address();
  const auto listing = test_support::run({"/usr/bin/ss", "-Htnp", "dst", address, "dport", "=", "8443"});
  std::uint16_t control_port = 0;
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("pid=" + std::to_string(run.mirror().pid()) + ",") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string state, recv_q, send_q, local;
    fields >> state >> recv_q >> send_q >> local;
    control_port = static_cast<std::uint16_t>(std::stoi(local.substr(local.rfind(':') + 1)));
  }
  Socket visitor = Socket::connect(address, *port);
  ASSERT_TRUE(visitor.send("GET\n"));
  const std::string first = visitor.receive_until("d", 5s);
  ASSERT_FALSE(first.empty());
  ASSERT_NE(control_port, 0) << listing.out << listing.err;
  const auto killed = test_support::run(
      {"/usr/bin/ss", "-K", "dst", address, "dport", "=", "8443", "sport", "=", std::to_string(control_port)});
  ASSERT_EQ(killed.exit_code, 0) << killed.err;
  ASSERT_TRUE(run.mirror().wait_for_output("🔄 Tunnel down (", 10s))
      << run.mirror().err() << listing.out << control_port << killed.out
      << test_support::run({"/usr/bin/ss", "-Htnp", "dst", address, "dport", "=", "8443"}).out;
  const std::string got = visitor.receive_all(10s);
  EXPECT_EQ(first.size() + got.size(), body.size()) << "the running download was cut";
  EXPECT_TRUE(run.mirror().wait_for_output("✨ Reconnected", 40s)) << run.mirror().err();
}

// A session that is gone or expired when mirror comes to reconnect ends it
// with the session message and status 1, never a retry loop.
TEST(MirrorResilience, SessionGoneDuringReconnectEndsWithTheSessionMessage) {
  struct Case {
    const char* name;
    bool remove_credentials;
    const char* expected;
  };
  const Case cases[] = {
      {"credentials removed", true,
       "Your session has expired or been revoked: An unexpected error occurred: Not logged in: no credentials found. "
       "Please run `zelvane login`.\n"},
      {"session expired", false,
       "Your session has expired or been revoked: An unexpected error occurred: Session revoked or expired. Please run "
       "`zelvane login`.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service service = hello_service();
    Reconnecting run(service.port());
    run.kill_server();
    if (c.remove_credentials) {
      std::filesystem::remove(run.account().credentials());
    } else {
      auto stored = run.account().stored();
      stored["expires"] = "2001-01-01T00:00:00Z";
      run.account().store(stored);
    }
    const auto status = run.mirror().wait(45s);
    ASSERT_TRUE(status.has_value()) << "mirror kept retrying: " << run.mirror().err();
    EXPECT_EQ(*status, 1);
    EXPECT_NE(run.mirror().err().find(c.expected), std::string::npos) << run.mirror().err();
    EXPECT_FALSE(std::filesystem::exists(run.account().app_dir()));
  }
}

// A tunnel server that vanishes without FIN or RST (every packet to and from
// it dropped): keepalive notices within its bound (here idle 1 s + 2 probes
// 1 s apart, set through ZELVANE_TUNNEL_LIMITS) and mirror reconnects once the
// server is reachable again.
TEST(MirrorResilience, VanishedServerIsNoticedWithinTheKeepaliveBound) {
  if (!is_root()) GTEST_SKIP() << "dropping packets with nftables needs root";
  Service service = hello_service();
  Reconnecting run(service.port(), {},
                   {{"ZELVANE_TUNNEL_LIMITS", "keepalive_idle=1s,keepalive_interval=1s,keepalive_probes=2"}});
  const std::string address = run.account().server().address();
  const std::string table = "zelvane_vanish_" + std::to_string(::getpid());
  const std::string rules = "table ip " + table + " { chain out { type filter hook output priority 0; ip daddr " +
                            address + " tcp dport 8443 drop; ip saddr " + address + " tcp sport 8443 drop; }; }";
  const auto rules_file = test_support::make_temp_dir("nft") / "vanish.nft";
  std::ofstream(rules_file) << rules << "\n";
  const auto added = test_support::run({"/usr/sbin/nft", "-f", rules_file.string()});
  if (added.exit_code != 0) GTEST_SKIP() << "nftables unavailable: " << added.err;
  const auto vanished = std::chrono::steady_clock::now();
  const bool noticed = run.mirror().wait_for_output("🔄 Tunnel down (", 45s);
  const auto took = std::chrono::steady_clock::now() - vanished;
  test_support::run({"/usr/sbin/nft", "delete", "table", "ip", table});
  ASSERT_TRUE(noticed) << run.mirror().err();
  // The 3 s bound, with a margin for the probes' timing; the built-in
  // figures would take 30 s.
  EXPECT_LE(took, 8s);
  EXPECT_TRUE(run.mirror().wait_for_output("✨ Reconnected", 40s)) << run.mirror().err();
}

// The live view: a status line on a terminal, none with --plain, no colour
// with NO_COLOR; with --pool it shows the warm connections ready.
TEST(MirrorResilience, LiveViewShowsOnATerminalOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    test_support::EnvMap env;
    bool line;
    bool colour;
    std::string text = "0 open · 0 total · 0 B in · 0 B out · up ";
  };
  const Case cases[] = {
      {"terminal", {}, {{"NO_COLOR", ""}}, true, true},
      {"NO_COLOR", {}, {{"NO_COLOR", "1"}}, true, false},
      {"--plain", {"--plain"}, {}, false, false},
      {"--pool 2",
       {"--pool", "2"},
       {{"NO_COLOR", "1"}},
       true,
       false,
       "0 open · 0 total · 0 B in · 0 B out · warm 2/2 · up "},
  };
  Account account;
  account.login();
  Service service = hello_service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {test_support::zelvane_bin().string(), "mirror", "-p",
                                     std::to_string(service.port()), "app.localhost"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    test_support::Pty pty(argv, account.options(c.env));
    ASSERT_TRUE(pty.expect("Press Ctrl+C to stop mirroring"));
    const bool line = pty.expect(c.text, 3s);
    EXPECT_EQ(line, c.line) << pty.screen();
    EXPECT_EQ(pty.screen().find("\x1b[2m") != std::string::npos, c.colour) << pty.screen();
  }
}

// The live view shows when the open bound is reached: with max_open=1 (set
// through ZELVANE_TUNNEL_LIMITS) and one visitor held open, a second one is
// refused and the line counts it with the bound.
TEST(MirrorResilience, LiveViewShowsRefusalsAtTheOpenBound) {
  Service holding([](Socket& socket, int) { socket.receive_until("never", 20000ms); }, true);
  Account account;
  account.login();
  test_support::Pty pty(
      {test_support::zelvane_bin().string(), "mirror", "-p", std::to_string(holding.port()), "app.localhost"},
      account.options({{"NO_COLOR", "1"}, {"ZELVANE_TUNNEL_LIMITS", "max_open=1"}}));
  ASSERT_TRUE(pty.expect("Press Ctrl+C to stop mirroring"));
  ASSERT_TRUE(pty.expect("0 open · 0 total · 0 B in · 0 B out · up ", 3s)) << pty.screen();
  const auto& server = account.server().process();
  const auto port = public_port_in(server.err());
  ASSERT_TRUE(port) << server.err();
  Socket first = Socket::connect(account.server().address(), *port);
  ASSERT_TRUE(first.send("a"));
  ASSERT_TRUE(pty.expect("1 open · 1 total", 10s)) << pty.screen();
  Socket second = Socket::connect(account.server().address(), *port);
  EXPECT_TRUE(second.closed_within(10s)) << "the visitor past the open bound was not refused";
  EXPECT_TRUE(pty.expect(" · 1 refused (max 1 open) · up ", 5s)) << pty.screen();
  EXPECT_TRUE(first.send("b")) << "the open visitor was disturbed";
}
