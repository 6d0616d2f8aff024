// The supervisor's copy of the session (`tunnel::Account`): its tokens are
// overwritten with zeros by wipe(), which every copy runs when it ends or is
// assigned over, and each copy wipes only its own.
#include <gtest/gtest.h>

#include <algorithm>

#include "zelvane_cli/commands/tunnel_supervisor.hpp"

using zelvane_cli::commands::tunnel::Account;

namespace {

bool all_zero(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c == '\0'; });
}

Account account_with(std::string access, std::optional<std::string> refresh) {
  zelvane_cli::models::StoredCreds creds;
  creds.access_token = std::move(access);
  creds.refresh_token = std::move(refresh);
  return Account(std::move(creds), "/nowhere");
}

}  // namespace

TEST(TunnelAccount, WipeOverwritesEveryTokenAndCopiesWipeOnlyTheirOwn) {
  const std::string access = "access-token-long-enough-for-the-heap-0123456789";
  const std::string refresh = "refresh-token-long-enough-for-the-heap-0123456789";
  for (const bool with_refresh : {true, false}) {
    SCOPED_TRACE(with_refresh ? "with a refresh token" : "without one");
    Account original = account_with(access, with_refresh ? std::optional(refresh) : std::nullopt);
    Account copy = original;
    copy.wipe();
    EXPECT_TRUE(all_zero(copy.creds.access_token));
    EXPECT_EQ(copy.creds.access_token.size(), access.size());
    if (with_refresh) {
      EXPECT_TRUE(all_zero(*copy.creds.refresh_token));
    }
    EXPECT_EQ(original.creds.access_token, access) << "wiping a copy reached the original";

    // Assigned over, a value takes the other's tokens; moved from, it keeps none.
    Account assigned;
    assigned = original;
    EXPECT_EQ(assigned.creds.access_token, access);
    Account moved = std::move(assigned);
    EXPECT_EQ(moved.creds.access_token, access);
    EXPECT_TRUE(assigned.creds.access_token.empty());  // NOLINT(bugprone-use-after-move): checked on purpose
    moved = account_with("other-token-long-enough-for-the-heap-0123456789", std::nullopt);
    EXPECT_EQ(moved.creds.access_token, "other-token-long-enough-for-the-heap-0123456789");
    EXPECT_FALSE(moved.creds.refresh_token.has_value());
  }
}
