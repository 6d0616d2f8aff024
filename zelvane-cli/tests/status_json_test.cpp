// `zelvane status --json` through the real executable against the devserver:
// one JSON object on standard output and nothing else, with the text form's
// errors and exit statuses.
#include <nlohmann/json.hpp>
#include <regex>

#include "account_fixture.hpp"

using zelvane_test::Account;
using json = nlohmann::json;

namespace {

// Standard output holds exactly one line, and that line is one JSON object.
json one_object(const test_support::RunResult& result, const std::string& label) {
  // An empty output fails here and not at the next check: find returns npos, and size() - 1 wraps
  // round to the same value. With text present, the next check demands that the first newline is
  // also the last character, so a second line fails.
  EXPECT_TRUE(result.out.ends_with("\n")) << label << ": " << result.out;
  EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << label << ": " << result.out;
  // The third argument turns exceptions off. Malformed text becomes a discarded value, which is no
  // object, so the failure is reported with the label and the output instead of ending the test
  // with a throw.
  const auto value = json::parse(result.out, nullptr, false);
  EXPECT_TRUE(value.is_object()) << label << ": " << result.out;
  return value;
}

}  // namespace

// Being logged out is an answer and not an error, so it goes to standard output with status 0. The
// comparison is exact, which also rules out null members for the account.
TEST(StatusJson, LoggedOutIsAnObjectWithStatusZero) {
  Account account;
  const auto result = account.zelvane({"status", "--json"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "{\"logged_in\":false}\n");
  EXPECT_EQ(result.err, "");
}

TEST(StatusJson, LoggedInCarriesTheAccountAndDomains) {
  Account account;
  account.login();
  const auto fresh = account.zelvane({"status", "--json"});
  ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
  const auto object = one_object(fresh, "after login");
  EXPECT_EQ(object["logged_in"], true);
  EXPECT_EQ(object["email"], "demo@zelvane.localhost");
  EXPECT_EQ(object["plan"], "Developer");
  EXPECT_TRUE(std::regex_match(object["renews_on"].get<std::string>(), std::regex(R"(\d{4}-\d{2}-\d{2})")))
      << object["renews_on"];
  EXPECT_EQ(object["domains"], json::array({"app.localhost"}));
  EXPECT_EQ(fresh.err, "");

  const auto token = account.stored()["access_token"];
  const auto origin = account.stored()["api_origin"];
  struct Case {
    std::string name;
    json stored;
    std::string tz;
    json expected;  // the members after "logged_in"
  };
  const std::vector<Case> cases = {
      {"renewal day in UTC",
       {{"access_token", token}, {"expires", "2026-03-05T10:00:00Z"}, {"api_origin", origin}},
       "UTC",
       {{"email", nullptr}, {"plan", "Free"}, {"renews_on", "2026-03-05"}, {"domains", {"app.localhost"}}}},
      {"renewal day eleven hours behind UTC",
       {{"access_token", token}, {"expires", "2026-03-05T10:00:00Z"}, {"api_origin", origin}},
       "Etc/GMT+11",
       {{"email", nullptr}, {"plan", "Free"}, {"renews_on", "2026-03-04"}, {"domains", {"app.localhost"}}}},
      {"expires that is no timestamp",
       {{"access_token", token},
        {"api_origin", origin},
        {"expires", "1772704800"},
        {"user", {{"id", "u1"}, {"email", "a@b.example"}}},
        {"license", {{"license_type", "Team"}, {"key", "k"}, {"active", true}}}},
       "UTC",
       {{"email", "a@b.example"}, {"plan", "Team"}, {"renews_on", nullptr}, {"domains", {"app.localhost"}}}},
  };
  for (const auto& c : cases) {
    account.store(c.stored);
    const auto result = account.zelvane({"status", "--json"}, {{"TZ", c.tz}});
    const auto text_form = account.zelvane({"status"}, {{"TZ", c.tz}});
    ASSERT_EQ(text_form.exit_code, 0) << c.name << ": " << text_form.err;
    EXPECT_EQ(result.exit_code, 0) << c.name << ": " << result.err;
    json expected = {{"logged_in", true}};
    expected.update(c.expected);
    EXPECT_EQ(one_object(result, c.name), expected) << c.name << ": " << result.out;
  }
}

TEST(StatusJson, FailuresPrintNothingOnStandardOutputAndMatchTheTextForm) {
  struct Case {
    std::string name;
    std::vector<std::string> server_args;
    std::optional<std::string> credentials;  // replaces credentials.json after login
    std::optional<json> object;              // expected when the command succeeds
  };
  // A 500 for the domain list is a failure, but a 401 gives an empty list and success.
  const std::vector<Case> cases = {
      {"domain list fails", {"--auto-approve", "--fail-http", "/domains/cli=500:0:boom"}, std::nullopt, std::nullopt},
      {"domain list unauthorised counts as empty",
       {"--auto-approve", "--fail-http", "/domains/cli=401"},
       std::nullopt,
       json::array()},
      {"credentials not valid", {"--auto-approve"}, R"({"refreshToken":"r"})", std::nullopt},
      {"credentials not JSON", {"--auto-approve"}, "{", std::nullopt},
  };
  for (const auto& c : cases) {
    Account account(c.server_args);
    account.login();
    // Written after login, which stores its own session in this file. The temporary stream closes
    // at the end of the statement, so the text is on disk before zelvane reads it.
    if (c.credentials) std::ofstream(account.credentials()) << *c.credentials;
    const auto text_form = account.zelvane({"status"});
    const auto result = account.zelvane({"status", "--json"});
    EXPECT_EQ(result.exit_code, text_form.exit_code) << c.name;
    EXPECT_EQ(result.err, text_form.err) << c.name;
    // An optional holding an empty array still counts as set, so the 401 case takes the other
    // branch. On failure standard output must stay empty, even though the text form may already
    // have printed its header lines.
    if (!c.object) {
      EXPECT_EQ(result.exit_code, 1) << c.name;
      EXPECT_TRUE(result.err.starts_with("Error: ")) << c.name << ": " << result.err;
      EXPECT_EQ(result.out, "") << c.name;
    } else {
      EXPECT_EQ(result.exit_code, 0) << c.name << ": " << result.err;
      EXPECT_EQ(one_object(result, c.name)["domains"], *c.object) << c.name;
    }
  }
}
