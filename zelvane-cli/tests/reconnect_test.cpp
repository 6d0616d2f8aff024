// The reconnect loop's decisions as tables: the verdict on each cause of a
// failed attempt (retry, have a new certificate issued, or give up), the
// bounds of the jittered backoff, and the budget of certificates a server
// that keeps refusing them gets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "dravik_lib/error.hpp"
#include "zelvane_cli/commands/reconnect.hpp"

namespace {

using namespace std::chrono_literals;
using dravik_lib::error::Cause;
using zelvane_cli::commands::mirror::backoff_delay;
using zelvane_cli::commands::mirror::IssuanceBudget;
using zelvane_cli::commands::mirror::ReconnectLimits;
using zelvane_cli::commands::mirror::Verdict;
using zelvane_cli::commands::mirror::verdict_on;

const char* name_of(Verdict v) {
  switch (v) {
    case Verdict::retry: return "retry";
    case Verdict::reissue: return "reissue";
    case Verdict::give_up: return "give up";
  }
  return "?";
}

TEST(ReconnectVerdict, EachCauseRetriesReissuesOrGivesUp) {
  struct Case {
    const char* what;
    Cause cause;
    std::optional<int> alert;
    Verdict expected;
  };
  const std::vector<Case> cases = {
      {"connection refused or reset", Cause::network, std::nullopt, Verdict::retry},
      {"connect or handshake deadline", Cause::timeout, std::nullopt, Verdict::retry},
      {"TLS failure without an alert", Cause::tls, std::nullopt, Verdict::retry},
      {"handshake_failure alert (40)", Cause::tls, 40, Verdict::retry},
      {"internal_error alert (80)", Cause::tls, 80, Verdict::retry},
      {"bad_certificate alert (42)", Cause::tls, 42, Verdict::reissue},
      {"unsupported_certificate alert (43)", Cause::tls, 43, Verdict::reissue},
      {"certificate_revoked alert (44)", Cause::tls, 44, Verdict::reissue},
      {"certificate_expired alert (45)", Cause::tls, 45, Verdict::reissue},
      {"certificate_unknown alert (46)", Cause::tls, 46, Verdict::reissue},
      {"unknown_ca alert (48)", Cause::tls, 48, Verdict::reissue},
      {"certificate_required alert (116)", Cause::tls, 116, Verdict::reissue},
      {"certificate expired, seen on a read after the handshake", Cause::network, 45, Verdict::reissue},
      {"server Error message (domain refused)", Cause::server_error, std::nullopt, Verdict::give_up},
      {"unexpected message from the server", Cause::protocol, std::nullopt, Verdict::retry},
      {"local files, CA or server name", Cause::local, std::nullopt, Verdict::give_up},
  };
  for (const auto& c : cases) {
    const dravik_lib::error::Error error(zelvane_core::error::Error::other(c.what), c.cause, c.alert);
    EXPECT_EQ(name_of(verdict_on(error)), std::string(name_of(c.expected))) << c.what;
  }
}

TEST(ReconnectBackoff, JitteredDelayStaysWithinTheGrowingCeilingAndTheCap) {
  struct Case {
    const char* what;
    ReconnectLimits limits;
  };
  ReconnectLimits short_limits;
  short_limits.backoff_base = 10ms;
  short_limits.backoff_cap = 200ms;
  const std::vector<Case> cases = {{"defaults", ReconnectLimits{}}, {"short injected limits", short_limits}};
  std::mt19937_64 random(42);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int failures = 0; failures <= 40; ++failures) {
      const std::chrono::milliseconds ceiling =
          std::min(c.limits.backoff_cap, c.limits.backoff_base * (std::int64_t{1} << std::min(failures, 30)));
      auto lowest = ceiling;
      auto highest = 0ms;
      for (int draw = 0; draw < 400; ++draw) {
        const auto delay = backoff_delay(failures, random, c.limits);
        ASSERT_GE(delay, 0ms) << failures;
        ASSERT_LE(delay, ceiling) << failures << " failures";
        lowest = std::min(lowest, delay);
        highest = std::max(highest, delay);
      }
      // Full jitter: the draws spread over the whole range, not around one value.
      EXPECT_LT(lowest, ceiling / 4) << failures << " failures";
      EXPECT_GT(highest, ceiling * 3 / 4) << failures << " failures";
    }
  }
  // The defaults users get: 0.5 s doubling up to 30 s.
  EXPECT_EQ(ReconnectLimits{}.backoff_base, 500ms);
  EXPECT_EQ(ReconnectLimits{}.backoff_cap, 30s);
  EXPECT_EQ(ReconnectLimits{}.stable_after, 30s);
}

TEST(ReconnectIssuance, AFewCertificatesPerWindowThenNoMoreUntilTheOldestLeavesIt) {
  ReconnectLimits limits;
  limits.max_issuances = 3;
  limits.issuance_window = 1h;
  IssuanceBudget budget(limits);
  const auto start = std::chrono::steady_clock::time_point{} + 10h;
  struct Step {
    std::chrono::minutes at;
    bool granted;
  };
  const std::vector<Step> steps = {
      {0min, true},   {1min, true},  {2min, true},  // three in a row are allowed
      {3min, false},                                // the fourth within the hour is not
      {59min, false},                               // still within the hour of the first
      {60min, true},                                // the first has left the window
      {61min, true},  {62min, true},                // and so have the second and third
      {63min, false},                               // three in the last hour again
  };
  for (const auto& step : steps) {
    EXPECT_EQ(budget.take(start + step.at), step.granted) << "at minute " << step.at.count();
  }
  EXPECT_EQ(IssuanceBudget(ReconnectLimits{}).max(), 3);
}

}  // namespace
