// The tunnel's limits as a user sets them: every key reaches its setting,
// ZELVANE_TUNNEL_LIMITS with a bad key or value is refused by the real
// executable before anything is asked or dialled, and `up` takes its file's
// [limits] over the variable's, key by key, with effect on a real connect.
#include <gtest/gtest.h>

#include <fstream>

#include "faults_support.hpp"
#include "test_support/sockets.hpp"
#include "zelvane_cli/commands/tunnel_limits.hpp"

using namespace faults_test;
using zelvane_test::Account;
namespace tunnel = zelvane_cli::commands::tunnel;

namespace {

const char* const k_keys =
    "connect, handshake, reply, local_connect, keepalive_idle, keepalive_interval, keepalive_probes, max_setups, "
    "max_queued, max_open, pool_idle, pool_retry, backoff_base, backoff_cap, stable_after, max_issuances, "
    "issuance_window, issuance_pause, expired_retry";

const char* const k_accounts =
    R"({"accounts":[{"id":"u1","email":"limits@example.test","domains":[{"name":"one.localhost","dravikPort":1}]}]})";

}  // namespace

TEST(TunnelLimits, EveryKeyReachesItsSetting) {
  auto parsed = tunnel::parse_limits(
      "connect=2s, handshake = 1500ms,reply=3s,local_connect=4s,keepalive_idle=1s,keepalive_interval=2s,"
      "keepalive_probes=4,max_setups=8,max_queued=0,max_open=20000,pool_idle=1m,pool_retry=2m,backoff_base=100ms,"
      "backoff_cap=1h,stable_after=5s,max_issuances=5,issuance_window=2h,issuance_pause=0s,expired_retry=250ms");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->values.size(), tunnel::limit_keys().size());
  dravik_lib::client::Options options;
  zelvane_cli::commands::mirror::ReconnectLimits reconnect;
  parsed->apply(options, reconnect);
  using namespace std::chrono;
  EXPECT_EQ(options.connect_timeout, 2s);
  EXPECT_EQ(options.handshake_timeout, 1500ms);
  EXPECT_EQ(options.reply_timeout, 3s);
  EXPECT_EQ(options.local_connect_timeout, 4s);
  EXPECT_EQ(options.keepalive.idle, 1s);
  EXPECT_EQ(options.keepalive.interval, 2s);
  EXPECT_EQ(options.keepalive.probes, 4);
  EXPECT_EQ(options.max_setups, 8u);
  EXPECT_EQ(options.max_queued, 0u);
  EXPECT_EQ(options.max_open, 20000u);
  EXPECT_EQ(options.pool_idle, 1min);
  EXPECT_EQ(options.pool_retry, 2min);
  EXPECT_EQ(reconnect.backoff_base, 100ms);
  EXPECT_EQ(reconnect.backoff_cap, 1h);
  EXPECT_EQ(reconnect.stable_after, 5s);
  EXPECT_EQ(reconnect.max_issuances, 5);
  EXPECT_EQ(reconnect.issuance_window, 2h);
  EXPECT_EQ(reconnect.issuance_pause, 0ms);
  EXPECT_EQ(reconnect.expired_retry, 250ms);

  // Empty text sets nothing; unset keys keep the defaults.
  auto empty = tunnel::parse_limits(" ");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->values.empty());
  dravik_lib::client::Options untouched;
  zelvane_cli::commands::mirror::ReconnectLimits untouched_reconnect;
  tunnel::parse_limits("max_open=7")->apply(untouched, untouched_reconnect);
  EXPECT_EQ(untouched.max_open, 7u);
  EXPECT_EQ(untouched.connect_timeout, dravik_lib::client::Options{}.connect_timeout);
  EXPECT_EQ(untouched_reconnect.issuance_pause, 2s);

  // A key set on top wins over the one it fills from.
  auto over = tunnel::parse_limits("connect=1s");
  over->fill_from(*tunnel::parse_limits("connect=9s,max_open=3"));
  EXPECT_EQ(over->values.at("connect"), 1000);
  EXPECT_EQ(over->values.at("max_open"), 3);
}

// Each bad value, given to `mirror` and to `up`, is refused with one line
// naming the variable and the key and status 1, before the session is even
// looked at (this user has none, which would otherwise be the message).
TEST(TunnelLimits, BadVariableIsRefusedBeforeAnythingStarts) {
  struct Case {
    const char* value;
    std::string line;  // after "Invalid ZELVANE_TUNNEL_LIMITS: "
  };
  const std::string not_a_duration = "is not a duration: write a whole number with ms, s, m or h (500ms, 2s)";
  const std::vector<Case> cases = {
      {"conect=2s", std::string("unknown key 'conect' (the keys are ") + k_keys + ")"},
      {"connect=2", "connect: '2' " + not_a_duration},
      {"connect=-1s", "connect: '-1s' " + not_a_duration},
      {"handshake=1.5s", "handshake: '1.5s' " + not_a_duration},
      {"reply=2sec", "reply: '2sec' " + not_a_duration},
      {"connect=9999999999999s", "connect: '9999999999999s' " + not_a_duration},
      {"connect=0ms", "connect must be 1ms..1h (got 0s)"},
      {"connect=2h", "connect must be 1ms..1h (got 2h)"},
      {"keepalive_idle=1500ms", "keepalive_idle: '1500ms' is not a whole number of seconds"},
      {"keepalive_probes=200", "keepalive_probes must be 1..127 (got 200)"},
      {"max_open=20k", "max_open: '20k' is not a whole number"},
      {"max_open=0", "max_open must be 1..1000000 (got 0)"},
      {"max_open=", "max_open: '' is not a whole number"},
      {"connect=2s,connect=3s", "connect is given twice"},
      {"connect=2s,", "an empty item: write key=value items separated by commas"},
      {"connect", "'connect' has no value: write key=value items separated by commas"},
  };
  test_support::TempHome home;
  const auto file = home.work() / "zelvane.toml";
  std::ofstream(file) << "[[tunnel]]\ndomain = \"one.localhost\"\nport = 9\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    for (const auto& command : {std::vector<std::string>{"mirror", "-p", "9", "app.localhost"},
                                std::vector<std::string>{"up", "--plain", "-c", file.string()},
                                std::vector<std::string>{"config", "check", "-c", file.string()}}) {
      SCOPED_TRACE(command.front());
      std::vector<std::string> argv = {test_support::zelvane_bin().string()};
      argv.insert(argv.end(), command.begin(), command.end());
      auto options = home.options();
      options.env[tunnel::k_limits_variable] = c.value;
      const auto result = test_support::run(argv, options);
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "Invalid ZELVANE_TUNNEL_LIMITS: " + c.line + "\n");
    }
  }
}

// `up` against a tunnel server that accepts and never speaks: the handshake
// deadline it reports comes from the file's [limits], else from the
// variable; a key the file sets wins over the variable's.
TEST(TunnelLimits, UpTakesTheFileOverTheVariableKeyByKey) {
  struct Case {
    const char* what;
    std::string file_limits;
    std::string variable;
  };
  const std::vector<Case> cases = {
      {"from the file", "[limits]\nhandshake = \"300ms\"\nissuance_pause = \"0s\"\n", ""},
      {"from the variable", "", "handshake=300ms,issuance_pause=0s"},
      {"the file's key wins", "[limits]\nhandshake = \"300ms\"\n", "handshake=1h,issuance_pause=0s"},
  };
  test_support::TempHome scratch;
  Account account(zelvane_test::config_args(scratch, k_accounts));
  account.login();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string silent_address = test_support::free_loopback_address();
    test_support::Listener silent(8443, silent_address, 64);  // accepts into its queue, never answers
    const auto file = account.home().work() / "zelvane.toml";
    std::ofstream(file) << c.file_limits << "[[tunnel]]\nname = \"web\"\ndomain = \"one.localhost\"\nport = 9\n";
    test_support::EnvMap env;
    if (!c.variable.empty()) env[tunnel::k_limits_variable] = c.variable;
    const auto started = std::chrono::steady_clock::now();
    test_support::Background up(
        {test_support::zelvane_bin().string(), "up", "--plain", "-c", file.string(), "--host", silent_address},
        account.options(env));
    const bool down =
        up.wait_for_output("web down (An unexpected error occurred: TLS handshake error: deadline has elapsed)", 20s);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(down) << up.out() << up.err();
    // The built-in figures would be the 2 s pause after issuance and a 10 s deadline.
    EXPECT_LT(took, 8s) << up.out();
  }
}
