// Text that a server sends reaches the terminal with its control characters
// made visible: a hostile reply cannot move the cursor, retitle the window or
// fake a line of output. One hostile server per surface, the real executable.
#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "zelvane_core/term.hpp"

using zelvane_test::Account;

namespace {

const std::string k_esc = "\x1b";
const std::string k_c1_csi = "\xc2\x9b";  // U+009B, a one-character CSI

// No raw control character of a server may be left in `text` (line feeds
// that end the program's own lines aside).
void expect_no_raw_controls(const std::string& text, const std::string& where) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    EXPECT_FALSE((c < 0x20 && c != '\n') || c == 0x7f)
        << where << ": raw control 0x" << std::hex << int(c) << " at " << std::dec << i << " in: " << text;
  }
  EXPECT_EQ(text.find(k_c1_csi), std::string::npos) << where << ": raw C1 CSI in: " << text;
}

}  // namespace

TEST(TrustServerText, VisibleEscapesEveryControlAndKeepsText) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain text, Zoë, 🔑", "plain text, Zoë, 🔑"},
      {k_esc + "]0;pwned\x07", "\\x1b]0;pwned\\x07"},
      {"line\nfake line\r", "line\\x0afake line\\x0d"},
      {"del\x7f", "del\\x7f"},
      {k_c1_csi + "2J", "\\u{9b}2J"},
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},  // U+00A0 is text, not a control
      {"bad \xff\xc0 bytes", "bad \\xff\\xc0 bytes"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(zelvane_core::term::visible(c.in), c.out) << c.in;
}

// Every surface where server text is printed, each with its own hostile server.
TEST(TrustServerText, EverySurfaceShowsServerControlsVisibly) {
  const std::string hostile = k_esc + "]0;pwned" + "\x07" + k_esc + "[2J" + k_c1_csi + "1A";
  const std::string hostile_json = R"(\u001b]0;pwned\u0007\u001b[2J\u009b1A)";
  const std::string shown = "\\x1b]0;pwned\\x07\\x1b[2J\\u{9b}1A";
  const std::string shown_in_error = "\\u{1b}]0;pwned\\u{7}\\u{1b}[2J\\u{9b}1A";  // C0 quoted by the report

  struct Case {
    const char* name;
    std::vector<std::string> server_args;
    bool log_in_first;
    std::vector<std::string> command;
    std::string expected;  // the visible form, somewhere in standard output or error
  };
  const std::vector<Case> cases = {
      {"user code at login",
       {"--fail-http", "/auth/device/auth=200:0:{\"device_code\":\"d\",\"user_code\":\"" + hostile_json +
                           "\",\"verification_uri\":\"http://x/" + hostile_json +
                           "\",\"verification_uri_complete\":\"http://x\",\"expires_in\":1,\"interval\":1}"},
       false,
       {"login"},
       "Your code is " + shown},
      {"revoke refusal at logout",
       {"--auto-approve", "--fail-http", "/auth/cli/revoke=500:0:" + hostile},
       true,
       {"logout"},
       "Internal Server Error): " + shown + "."},
      {"domain list failure at status",
       {"--auto-approve", "--fail-http", "/domains/cli=500:0:" + hostile},
       true,
       {"status"},
       shown_in_error},
      {"issuance failure at mirror",
       {"--auto-approve", "--fail-http", "/certificates/issue=403:0:" + hostile},
       true,
       {"mirror", "-p", "3000", "app.localhost"},
       "(status 403 Forbidden): " + shown},
      {"domain list failure at mirror",
       {"--auto-approve", "--fail-http", "/domains/cli=500:0:" + hostile},
       true,
       {"mirror", "-p", "3000"},
       "Error): " + shown + ". Please ensure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account account(c.server_args);
    if (c.log_in_first) account.login();
    const auto result = account.zelvane(c.command);
    expect_no_raw_controls(result.out, "stdout");
    expect_no_raw_controls(result.err, "stderr");
    EXPECT_NE((result.out + result.err).find(c.expected), std::string::npos) << result.out << result.err;
  }
}

// The account's email, plan and domain names, as status shows them.
TEST(TrustServerText, StatusShowsAccountTextVisibly) {
  test_support::TempHome config_home;
  const std::string hostile_json = R"(\u001b[2J\u009bH)";
  const auto args = zelvane_test::config_args(
      config_home, R"({"accounts":[{"id":"u-1","email":"me)" + hostile_json + R"(@x.test","plan":"Pro)" + hostile_json +
                       R"(","domains":[{"name":"app)" + hostile_json + R"(.localhost","id":"d-1","dravikPort":1}]}]})");
  Account account(args);
  account.login();
  const auto result = account.zelvane({"status"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  expect_no_raw_controls(result.out, "stdout");
  EXPECT_NE(result.out.find("Logged in as me\\x1b[2J\\u{9b}H@x.test!"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Plan: Pro\\x1b[2J\\u{9b}H"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("  - app\\x1b[2J\\u{9b}H.localhost"), std::string::npos) << result.out;
}
