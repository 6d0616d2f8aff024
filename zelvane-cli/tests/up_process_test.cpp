// `zelvane up` end to end with the real executable, a real devserver and
// local services: several tunnels from one file at once, the refusals before
// anything connects, the drain on SIGTERM, reload on SIGHUP, and the
// notifications a service manager receives.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "faults_support.hpp"

using namespace faults_test;
using zelvane_test::Account;

namespace {

const char* const k_accounts = R"({"accounts":[{"id":"u1","email":"up@example.test","domains":[
  {"name":"one.localhost","dravikPort":1},{"name":"two.localhost","dravikPort":2},
  {"name":"three.localhost","dravikPort":3}]}]})";

// A service that answers one line with "<tag>\n" and closes.
Service tagged_service(std::string tag) {
  return Service(
      [tag](Socket& socket, int) {
        if (socket.receive_until("\n").find('\n') == std::string::npos) return;
        socket.send(tag + "\n");
      },
      true);
}

// A service that sends `body` in 1 MiB pieces, `pause` apart, after one line.
Service download_service(const std::string& body, std::chrono::milliseconds pause) {
  return Service(
      [&body, pause](Socket& socket, int) {
        if (socket.receive_until("\n").find('\n') == std::string::npos) return;
        for (std::size_t sent = 0; sent < body.size(); sent += 1 << 20) {
          if (!socket.send(body.substr(sent, 1 << 20), 10s)) return;
          std::this_thread::sleep_for(pause);
        }
      },
      true);
}

std::string tunnel_table(const std::string& name, const std::string& domain, std::uint16_t port) {
  return "[[tunnel]]\nname = \"" + name + "\"\ndomain = \"" + domain + "\"\nport = " + std::to_string(port) + "\n\n";
}

// A user with three registered domains, a zelvane.toml of their own, and
// `zelvane up` running on it; the devserver gets `server_args`.
class Up {
 public:
  explicit Up(std::vector<std::string> server_args = {"--auto-approve"})
      : account_(zelvane_test::config_args(scratch_, k_accounts, std::move(server_args))) {
    account_.login();
  }

  Account& account() { return account_; }
  std::filesystem::path file() { return account_.home().work() / "zelvane.toml"; }
  void write(const std::string& text) { std::ofstream(file()) << text; }

  void start(std::vector<std::string> extra = {}, const test_support::EnvMap& env = {}) {
    std::vector<std::string> argv = {test_support::zelvane_bin().string(), "up", "--plain", "-c", file().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    up_ = std::make_unique<test_support::Background>(argv, account_.options(env));
  }
  test_support::Background& process() { return *up_; }

  // The public port of the `occurrence`-th "NAME connected" line (1-based), once it is printed.
  std::optional<std::uint16_t> public_port(const std::string& name, int occurrence = 1,
                                           std::chrono::milliseconds timeout = 20s) {
    const std::regex pattern("Z " + name + " connected \\(public port ([0-9]+)\\)");
    const auto until = std::chrono::steady_clock::now() + timeout;
    do {
      const std::string out = up_->out();
      int seen = 0;
      for (auto it = std::sregex_iterator(out.begin(), out.end(), pattern); it != std::sregex_iterator(); ++it) {
        if (++seen == occurrence) return static_cast<std::uint16_t>(std::stoi((*it)[1]));
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }

  std::string address() { return account_.server().address(); }

 private:
  test_support::TempHome scratch_;
  Account account_;
  std::unique_ptr<test_support::Background> up_;
};

// One visit: a line sent, everything read back.
std::string visit(const std::string& address, std::uint16_t port) {
  Socket visitor = Socket::connect(address, port);
  visitor.send("GET\n");
  return visitor.receive_all(5s);
}

// Every event line of `text` starts with an RFC 3339 UTC time (the
// certificate's saved line is the issuance step's own, as in mirror).
void expect_time_stamped(const std::string& text) {
  const std::regex stamp("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z .+$");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("🗝️  Saved client certificate")) continue;
    EXPECT_TRUE(std::regex_match(line, stamp)) << line;
  }
}

}  // namespace

TEST(Up, TwoTunnelsFromOneFileServeVisitorsAtTheSameTime) {
  const std::string body(4 << 20, 'x');
  auto one = download_service(body, 50ms);
  auto two = tagged_service("two");
  Up up;
  up.write(tunnel_table("first", "one.localhost", one.port()) + tunnel_table("second", "two.localhost", two.port()));
  up.start();
  const auto first = up.public_port("first");
  const auto second = up.public_port("second");
  ASSERT_TRUE(first && second) << up.process().out() << up.process().err();
  EXPECT_NE(*first, *second);

  // A download through the first runs while visitors of the second come and go.
  Socket downloader = Socket::connect(up.address(), *first);
  ASSERT_TRUE(downloader.send("GET\n"));
  const std::string start = downloader.receive_until("x", 5s);
  ASSERT_FALSE(start.empty());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(visit(up.address(), *second), "two\n");
  EXPECT_EQ(start.size() + downloader.receive_all(10s).size(), body.size());
  EXPECT_EQ(one.accepted(), 1);
  EXPECT_EQ(two.accepted(), 3);
  expect_time_stamped(up.process().out());
  EXPECT_EQ(up.process().err(), "");
}

TEST(Up, APoolInTheFileServesVisitorsOnWarmConnections) {
  auto service = tagged_service("warm");
  Up up;
  up.write("[[tunnel]]\nname = \"pooled\"\ndomain = \"one.localhost\"\nport = " + std::to_string(service.port()) +
           "\npool = 2\n");
  up.start({}, {{"ZELVANE_LOG", "debug"}});
  const auto port = up.public_port("pooled");
  ASSERT_TRUE(port) << up.process().out() << up.process().err();
  // The first visitor may come before the pool is full; later ones find it full.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(visit(up.address(), *port), "warm\n");
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(up.process().wait_for_output("served by a warm connection", 5s)) << up.process().err();
}

TEST(Up, RefusalsComeBeforeAnythingConnects) {
  struct Case {
    const char* what;
    std::string file;
    std::vector<std::string> names;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"a domain the account does not have",
       tunnel_table("web", "one.localhost", 9) + tunnel_table("other", "elsewhere.localhost", 9),
       {},
       "Tunnel 'other': the domain 'elsewhere.localhost' is not registered to your account\n"},
      {"an unknown name", tunnel_table("web", "one.localhost", 9), {"web", "nope"}, "Unknown tunnel 'nope' in "},
  };
  Up up;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    up.write(c.file);
    std::vector<std::string> args = {"up", "--plain", "-c", up.file().string()};
    args.insert(args.end(), c.names.begin(), c.names.end());
    const auto result = up.account().zelvane(args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(c.err)) << result.err;
    EXPECT_EQ(up.account().server().process().err().find("TLS handshake with"), std::string::npos)
        << "a tunnel connected before the refusal";
    EXPECT_FALSE(std::filesystem::exists(up.account().app_dir() / "certs" / "one.localhost"));
  }
}

// The server answers the Hello of one domain with an Error: only that tunnel
// stops, with the server's reason, and is never tried again; the other two
// keep serving visitors and `up` keeps running.
TEST(Up, AServerRefusingOneDomainStopsOnlyThatTunnel) {
  auto one = tagged_service("one");
  auto two = tagged_service("two");
  auto three = tagged_service("three");
  Up up({"--auto-approve", "--refuse-domain", "two.localhost"});
  up.write(tunnel_table("first", "one.localhost", one.port()) + tunnel_table("second", "two.localhost", two.port()) +
           tunnel_table("third", "three.localhost", three.port()));
  up.start();
  ASSERT_TRUE(up.process().wait_for_output("second stopped (", 20s)) << up.process().out() << up.process().err();
  const auto first = up.public_port("first");
  const auto third = up.public_port("third");
  ASSERT_TRUE(first && third) << up.process().out() << up.process().err();
  EXPECT_NE(up.process().out().find("second stopped (An unexpected error occurred: server error: the domain "
                                    "two.localhost is refused by this server)"),
            std::string::npos)
      << up.process().out();
  // A while later the refused one has not been tried again, and the others serve.
  std::this_thread::sleep_for(2s);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(visit(up.address(), *first), "one\n");
    EXPECT_EQ(visit(up.address(), *third), "three\n");
  }
  const auto log = up.account().server().process().err();
  int refusals = 0;
  for (auto at = log.find("the domain two.localhost is refused"); at != std::string::npos;
       at = log.find("the domain two.localhost is refused", at + 1)) {
    ++refusals;
  }
  EXPECT_EQ(refusals, 1) << log;
  EXPECT_EQ(two.accepted(), 0);
  EXPECT_EQ(up.process().out().find("No tunnel left to run"), std::string::npos) << up.process().out();
  EXPECT_EQ(up.process().wait(0ms), std::nullopt) << "up ended although two tunnels were running";
}

TEST(Up, SessionGoneEndsWithTheMirrorMessage) {
  Up up;
  up.write(tunnel_table("web", "one.localhost", 9));
  std::filesystem::remove(up.account().credentials());
  const auto result = up.account().zelvane({"up", "--plain", "-c", up.file().string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "Your session has expired or been revoked: An unexpected error occurred: Not logged in: no credentials "
            "found. Please run `zelvane login`.\n");
}

TEST(Up, SigtermDrainsRunningDownloadsAndTakesNoNewVisitors) {
  const std::string body(6 << 20, 'd');
  auto service = download_service(body, 150ms);
  Up up;
  up.write("drain_timeout = 20\n" + tunnel_table("web", "one.localhost", service.port()));
  up.start();
  const auto port = up.public_port("web");
  ASSERT_TRUE(port) << up.process().out() << up.process().err();

  Socket downloader = Socket::connect(up.address(), *port);
  ASSERT_TRUE(downloader.send("GET\n"));
  const std::string start = downloader.receive_until("d", 5s);
  ASSERT_FALSE(start.empty());
  const auto signalled = std::chrono::steady_clock::now();
  up.process().signal(SIGTERM);
  ASSERT_TRUE(up.process().wait_for_output("Draining 1 connection (up to 20 s); a second signal stops at once", 5s))
      << up.process().out();
  ASSERT_TRUE(up.process().wait_for_output("web stopped (draining)", 5s))
      << up.process().out() << up.process().err() << "status " << up.process().wait(1s).value_or(-999);

  // A visitor after the signal never reaches the local service.
  try {
    Socket late = Socket::connect(up.address(), *port);
    late.send("GET\n");
    EXPECT_TRUE(late.closed_within(5s));
  } catch (const std::runtime_error&) {
    // refused: the public port is gone with the tunnel
  }
  EXPECT_EQ(start.size() + downloader.receive_all(15s).size(), body.size()) << "the running download was cut";
  downloader.close();  // the visitor's side ends too: the connection is over
  const auto status = up.process().wait(10s);
  ASSERT_TRUE(status) << up.process().out() << up.process().err();
  EXPECT_EQ(*status, 0) << up.process().err();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 20s);
  EXPECT_EQ(service.accepted(), 1);
}

TEST(Up, SecondSignalStopsAtOnce) {
  const std::string body(64 << 20, 's');
  auto service = download_service(body, 1000ms);  // far longer than the test waits
  Up up;
  up.write(tunnel_table("web", "one.localhost", service.port()));
  up.start();
  const auto port = up.public_port("web");
  ASSERT_TRUE(port) << up.process().out() << up.process().err();
  Socket downloader = Socket::connect(up.address(), *port);
  ASSERT_TRUE(downloader.send("GET\n"));
  ASSERT_FALSE(downloader.receive_until("s", 5s).empty());
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    if (signal == SIGTERM) {
      ASSERT_TRUE(up.process().wait_for_output("a second signal stops at once", 5s)) << up.process().out();
      const auto before = std::chrono::steady_clock::now();
      up.process().signal(signal);
      const auto status = up.process().wait(3s);
      ASSERT_TRUE(status) << "a second signal did not end up at once";
      EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    } else {
      up.process().signal(signal);
    }
  }
}

TEST(Up, SighupAddsRemovesAndChangesTunnelsWhileAnUnchangedOneCarriesOn) {
  const std::string body(6 << 20, 'k');
  auto kept = download_service(body, 150ms);
  auto removed = tagged_service("removed");
  auto changed_before = tagged_service("before");
  auto changed_after = tagged_service("after");
  auto added = tagged_service("added");
  Up up;
  up.write(tunnel_table("kept", "one.localhost", kept.port()) +
           tunnel_table("removed", "two.localhost", removed.port()) +
           tunnel_table("changed", "three.localhost", changed_before.port()));
  up.start();
  const auto kept_port = up.public_port("kept");
  ASSERT_TRUE(kept_port && up.public_port("removed") && up.public_port("changed"))
      << up.process().out() << up.process().err();
  EXPECT_EQ(visit(up.address(), *up.public_port("changed")), "before\n");

  Socket downloader = Socket::connect(up.address(), *kept_port);
  ASSERT_TRUE(downloader.send("GET\n"));
  const std::string start = downloader.receive_until("k", 5s);
  ASSERT_FALSE(start.empty());

  // First a file with a fault: nothing changes.
  up.write("bogus = 1\n" + tunnel_table("kept", "one.localhost", kept.port()));
  up.process().signal(SIGHUP);
  ASSERT_TRUE(up.process().wait_for_output("Reload refused: still running the previous configuration", 5s))
      << up.process().out() << up.process().err();
  EXPECT_NE(up.process().err().find("Invalid configuration: " + up.file().string() + ":"), std::string::npos);

  // Then: "removed" goes, "changed" moves to another port, "added" takes two.localhost.
  up.write(tunnel_table("kept", "one.localhost", kept.port()) +
           tunnel_table("changed", "three.localhost", changed_after.port()) +
           tunnel_table("added", "two.localhost", added.port()));
  up.process().signal(SIGHUP);
  ASSERT_TRUE(up.process().wait_for_output("1 added, 1 removed, 1 changed, 1 unchanged", 10s))
      << up.process().out() << up.process().err();
  const auto added_port = up.public_port("added");
  const auto changed_port = up.public_port("changed", 2);
  ASSERT_TRUE(added_port && changed_port) << up.process().out() << up.process().err();
  EXPECT_EQ(visit(up.address(), *added_port), "added\n");
  EXPECT_EQ(visit(up.address(), *changed_port), "after\n");
  EXPECT_NE(up.process().out().find("removed stopped (removed from the file)"), std::string::npos);

  // The unchanged tunnel kept its control connection and its download.
  EXPECT_EQ(start.size() + downloader.receive_all(15s).size(), body.size());
  EXPECT_EQ(up.process().out().find("kept stopped"), std::string::npos) << up.process().out();
  EXPECT_EQ(up.process().out().find("kept down"), std::string::npos) << up.process().out();
  EXPECT_FALSE(up.public_port("kept", 2, 0ms)) << "the unchanged tunnel connected again";
  EXPECT_EQ(visit(up.address(), *kept_port).size(), body.size());
}

TEST(Up, ServiceManagerHearsReadyReloadingAndStopping) {
  // The test's own datagram socket stands in for systemd's notify socket.
  const auto socket_path = test_support::make_temp_dir("zelvane-notify") / "notify.sock";
  const int receiver = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(receiver, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  auto receive_until = [receiver](const std::string& wanted, std::string& seen) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      pollfd ready{receiver, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char message[4096];
      const auto n = ::recv(receiver, message, sizeof message, 0);
      if (n <= 0) continue;
      const std::string text(message, static_cast<std::size_t>(n));
      seen += text + "|";
      if (text.find(wanted) != std::string::npos) return true;
    }
    return false;
  };

  auto service = tagged_service("hi");
  Up up;
  up.write(tunnel_table("web", "one.localhost", service.port()));
  // A watchdog of 0.4 s: WATCHDOG=1 comes every 0.2 s.
  up.start({}, {{"NOTIFY_SOCKET", socket_path.string()}, {"WATCHDOG_USEC", "400000"}});
  std::string seen;
  ASSERT_TRUE(receive_until("READY=1", seen)) << seen << up.process().out() << up.process().err();
  ASSERT_TRUE(receive_until("WATCHDOG=1", seen)) << seen;
  EXPECT_TRUE(up.public_port("web"));
  up.process().signal(SIGHUP);
  ASSERT_TRUE(receive_until("RELOADING=1", seen)) << seen;
  EXPECT_NE(seen.find("MONOTONIC_USEC="), std::string::npos) << seen;
  ASSERT_TRUE(receive_until("READY=1", seen)) << seen;
  up.process().signal(SIGTERM);
  ASSERT_TRUE(receive_until("STOPPING=1", seen)) << seen;
  EXPECT_NE(seen.find("STATUS=1 of 1 tunnel connected"), std::string::npos) << seen;
  const auto status = up.process().wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  ::close(receiver);
}

TEST(Up, LiveViewOnATerminalRedrawsOnlyWhenSomethingChanged) {
  auto service = tagged_service("live");
  Up up;
  up.write(tunnel_table("web", "one.localhost", service.port()));
  auto options = up.account().options({{"TERM", "xterm"}});
  test_support::Pty pty({test_support::zelvane_bin().string(), "up", "-c", up.file().string()}, options);
  ASSERT_TRUE(pty.expect("web  one.localhost  0 open/0 total · 0 B in · 0 B out · connected · up ", 20s))
      << pty.screen();
  // One line per tunnel, drawn in place: no event lines with times on a terminal.
  EXPECT_EQ(pty.screen().find("Z web connected"), std::string::npos) << pty.screen();
  // Two seconds in which only the up-time changes: at most one drawing per
  // change (once a second), far below the 4-a-second ceiling.
  const std::size_t before = pty.screen().size();
  pty.expect("never printed", 2s);
  const std::string later = pty.screen().substr(before);
  std::size_t drawings = 0;
  for (auto pos = later.find("\x1b[2K"); pos != std::string::npos; pos = later.find("\x1b[2K", pos + 1)) ++drawings;
  EXPECT_GE(drawings, 1u) << later;
  EXPECT_LE(drawings, 3u) << later;
  EXPECT_NE(later.find("connected · up 1s"), std::string::npos) << later;
}

// What a tunnel's line adds after its byte counts, through the same formatter
// as mirror's status line: the warm connections ready of a pool, and the
// visitors refused at the open bound (max_open from the file's [limits]) with
// one visitor held open.
TEST(Up, LiveViewLineNotesWhatTheTunnelIsAskedFor) {
  struct Case {
    const char* name;
    std::string limits;    // the file's [limits] keys
    std::string settings;  // more keys of the tunnel's table
    bool refuse_one;       // a visitor held open, then one more
    std::string line;
  };
  const Case cases[] = {
      {"no pool", "", "", false, "web  one.localhost  0 open/0 total · 0 B in · 0 B out · connected · up "},
      {"pool = 2", "", "pool = 2\n", false,
       "web  one.localhost  0 open/0 total · 0 B in · 0 B out · warm 2/2 · connected · up "},
      {"max_open = 1", "max_open = 1\n", "", true, " · 1 refused (max 1 open) · connected · up "},
  };
  Service holding([](Socket& socket, int) { socket.receive_until("never", 20000ms); }, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Up up;
    up.write((c.limits.empty() ? "" : "[limits]\n" + c.limits + "\n") +
             tunnel_table("web", "one.localhost", holding.port()) + c.settings);
    test_support::Pty pty({test_support::zelvane_bin().string(), "up", "-c", up.file().string()},
                          up.account().options({{"TERM", "xterm"}, {"NO_COLOR", "1"}}));
    ASSERT_TRUE(pty.expect("connected · up ", 20s)) << pty.screen();
    std::optional<Socket> held;
    if (c.refuse_one) {
      std::smatch found;
      const std::string log = up.account().server().process().err();
      ASSERT_TRUE(std::regex_search(log, found, std::regex("tunnel open on public port ([0-9]+)"))) << log;
      const auto port = static_cast<std::uint16_t>(std::stoi(found[1]));
      held.emplace(Socket::connect(up.address(), port));
      ASSERT_TRUE(held->send("a"));
      ASSERT_TRUE(pty.expect("1 open/1 total", 10s)) << pty.screen();
      Socket second = Socket::connect(up.address(), port);
      EXPECT_TRUE(second.closed_within(10s)) << "the visitor past the open bound was not refused";
    }
    EXPECT_TRUE(pty.expect(c.line, 20s)) << pty.screen();
    if (held) {
      EXPECT_TRUE(held->send("b")) << "the open visitor was disturbed";
    }
  }
}
