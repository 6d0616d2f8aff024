// What the program hands to the browser and prints from the release feed and
// the service: only web addresses are opened, every feed text is shown
// visibly, another program's asset is never installed, and bidirectional
// overrides cannot reorder a line. The real executable against hostile replies.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "account_fixture.hpp"
#include "update/target.hpp"
#include "update_feed.hpp"
#include "zelvane_core/term.hpp"

using zelvane_test::Account;
namespace fs = std::filesystem;

namespace {

const std::string k_rlo = "\xe2\x80\xae";  // U+202E RIGHT-TO-LEFT OVERRIDE
const std::string k_lri = "\xe2\x81\xa6";  // U+2066 LEFT-TO-RIGHT ISOLATE

// No raw control character, C1 control or bidirectional control in `text`.
void expect_nothing_raw(const std::string& text, const std::string& where) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    EXPECT_FALSE((c < 0x20 && c != '\n') || c == 0x7f) << where << ": raw control at " << i << " in: " << text;
  }
  EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << where << ": " << text;
  for (const auto& bidi : {k_rlo, k_lri}) EXPECT_EQ(text.find(bidi), std::string::npos) << where << ": " << text;
}

// A browser launcher that records each address it is asked to open.
fs::path recording_browser(const test_support::TempHome& home) {
  const auto script = home.root() / "browser.sh";
  std::ofstream(script) << "#!/bin/sh\necho \"$1\" >> " << (home.root() / "opened.txt").string() << "\n";
  fs::permissions(script, fs::perms(0755));
  return script;
}

}  // namespace

TEST(TrustOpenedAndPrinted, VisibleShowsBidiControlsAndKeepsJsonReadable) {
  EXPECT_EQ(zelvane_core::term::visible("a" + k_rlo + "b" + k_lri + "c\xe2\x81\xa9"), "a\\u{202e}b\\u{2066}c\\u{2069}");
  EXPECT_EQ(zelvane_core::term::visible("\xe2\x80\xa9 \xe2\x80\xaf"), "\xe2\x80\xa9 \xe2\x80\xaf");  // not controls
  const std::string json = R"({"a":")" + k_rlo + "x\xc2\x85" + R"("})";
  const auto shown = zelvane_core::term::visible_json(json);
  EXPECT_EQ(shown, R"({"a":"\u202ex\u0085"})");
  EXPECT_EQ(nlohmann::json::parse(shown), nlohmann::json::parse(json));
}

// The login opens the verification address only when it is http or https;
// any other is printed, escaped, with an error, and the user is sent to the
// printed address instead.
TEST(TrustOpenedAndPrinted, LoginOpensOnlyWebAddresses) {
  struct Case {
    std::string uri_json;  // as it appears in the reply
    bool opened;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"file:///tmp/x/payload.desktop", false,
       "Error: the verification address file:///tmp/x/payload.desktop is not an http or https URL; it was not "
       "opened.\n"},
      {R"(javascript:alert(1)\u001b[2J)", false,
       "Error: the verification address javascript:alert(1)\\x1b[2J is not an http or https URL; it was not "
       "opened.\n"},
      {"HTTPS://approve.example/device", true, ""},
      {"http://approve.example/device", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri_json);
    test_support::TempHome scratch;
    const auto browser = recording_browser(scratch);
    Account account({"--fail-http", R"(/auth/device/auth=200:0:{"device_code":"d","user_code":"ABCD-1234",)"
                                    R"("verification_uri":"http://approve.example/device",)"
                                    R"("verification_uri_complete":")" +
                                        c.uri_json + R"(","expires_in":1,"interval":1})"});
    const auto result = account.zelvane({"login"}, {{"BROWSER", browser.string()}});
    const bool opened = fs::exists(scratch.root() / "opened.txt");
    EXPECT_EQ(opened, c.opened) << result.out << result.err;
    if (!c.opened) {
      EXPECT_TRUE(result.err.starts_with(c.err)) << result.err;
      EXPECT_NE(result.out.find("Please visit http://approve.example/device and enter the code ABCD-1234 to "
                                "authorise.\n"),
                std::string::npos)
          << result.out;
    }
    expect_nothing_raw(result.out, "stdout");
    expect_nothing_raw(result.err, "stderr");
  }
}

namespace {

std::string triple() {
  return zelvane_cli::update::build_target()->triple;
}

// `zelvane update` answering `answers`, against a feed whose latest release
// of the update repository is `body`.
test_support::RunResult update_against(const std::string& body, const std::string& answers) {
  test_support::TempHome home;
  update_test::write_cache(home, update_test::cache_json(std::chrono::hours(1), std::nullopt));
  const auto file = home.root() / "latest.json";
  std::ofstream(file, std::ios::binary) << body;
  update_test::ReleaseFeed feed(
      {"--fail-http-file", std::string(update_test::k_update_repo) + "/releases/latest=200:" + file.string()});
  auto options = home.options();
  options.env["ZELVANE_GITHUB_API_URL"] = feed.api_url();
  options.stdin_data = answers;
  return test_support::run({test_support::zelvane_bin().string(), "update"}, options);
}

}  // namespace

// Every text of the release feed is shown with its controls visible: the
// tag, the asset's name and URL, before the question and in the errors
// (where the error report quotes the escapes once more).
TEST(TrustOpenedAndPrinted, UpdateShowsEveryFeedTextVisibly) {
  const std::string digest = "sha256:" + std::string(64, '0');
  const std::string esc = R"(\u001b)";
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> shown;  // each somewhere in standard output or error
  };
  const std::vector<Case> cases = {
      {"asset name and URL",
       R"({"tag_name":"v0.2.0","assets":[{"name":"zelvane-)" + triple() + esc + R"([2J\u202e","url":"http://x/)" + esc +
           R"(]0;t\u0007","size":1,"digest":")" + digest + R"("}]})",
       {"  * New exe release: zelvane-" + triple() + "\\x1b[2J\\u{202e}\n",
        "  * New exe download url: http://x/\\x1b]0;t\\x07\n", "Update aborted"}},
      {"tag",
       R"({"tag_name":"v0.2.0)" + esc + R"(]0;pwned\u0007","assets":[]})",
       {"Checking latest released version... v0.2.0\\x1b]0;pwned\\x07\n",
        "invalid version `0.2.0\\\\x1b]0;pwned\\\\x07`"}},
      {"archive asset name",
       R"({"tag_name":"v0.2.0","assets":[{"name":"zelvane-)" + triple() + esc +
           R"([2J.zip","url":"http://x/a","size":1,"digest":")" + digest + R"("}]})",
       {"the asset `zelvane-" + triple() + "\\\\x1b[2J.zip` is a zip archive"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = update_against(c.body, "n\n");
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    expect_nothing_raw(result.out, "stdout");
    expect_nothing_raw(result.err, "stderr");
    for (const auto& text : c.shown) {
      EXPECT_NE((result.out + result.err).find(text), std::string::npos) << text << "\n" << result.out << result.err;
    }
  }
}

// The substring fallback of the asset choice never takes another program's
// asset (the devserver's, built for the same target).
TEST(TrustOpenedAndPrinted, UpdateNeverPicksAnotherProgramsAsset) {
  const std::string digest = "sha256:" + std::string(64, '0');
  const auto asset = [&](const std::string& name) {
    return R"({"name":")" + name + R"(","url":"http://x/)" + name + R"(","size":1,"digest":")" + digest + R"("})";
  };
  const auto release = [](const std::string& assets) { return R"({"tag_name":"v0.2.0","assets":[)" + assets + "]}"; };
  const auto only_server = update_against(release(asset("zelvane-devserver-" + triple())), "n\n");
  EXPECT_EQ(only_server.exit_code, 1);
  EXPECT_NE(only_server.err.find("No asset found for target: `" + triple() + "`"), std::string::npos)
      << only_server.out << only_server.err;
  EXPECT_EQ(only_server.out.find("New exe release"), std::string::npos) << only_server.out;

  const auto both =
      update_against(release(asset("zelvane-devserver-" + triple()) + "," + asset("zelvane-cli-" + triple())), "n\n");
  EXPECT_NE(both.out.find("  * New exe release: zelvane-cli-" + triple() + "\n"), std::string::npos) << both.out;
}

// Bidirectional overrides in the service's text are made visible in the text
// and JSON forms of status and in the error report.
TEST(TrustOpenedAndPrinted, StatusShowsBidiControlsVisibly) {
  test_support::TempHome config_home;
  const auto args = zelvane_test::config_args(
      config_home, R"({"accounts":[{"id":"u-1","email":"moc.elgoog\u202e@x.test","plan":"Pro\u2066",)"
                   R"("domains":[{"name":"app\u202e.localhost","id":"d-1","dravikPort":1}]}]})");
  Account account(args);
  account.login();
  const auto text = account.zelvane({"status"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  expect_nothing_raw(text.out, "status");
  EXPECT_NE(text.out.find("Logged in as moc.elgoog\\u{202e}@x.test!"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Plan: Pro\\u{2066}"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  - app\\u{202e}.localhost"), std::string::npos) << text.out;

  const auto json = account.zelvane({"status", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  expect_nothing_raw(json.out, "status --json");
  const auto object = nlohmann::json::parse(json.out);
  EXPECT_EQ(object["email"], "moc.elgoog" + k_rlo + "@x.test") << "the same document for a JSON reader";
  EXPECT_NE(json.out.find(R"("email":"moc.elgoog\u202e@x.test")"), std::string::npos) << json.out;

  Account failing({"--auto-approve", "--fail-http", "/domains/cli=500:0:ok" + k_rlo + "txt"});
  failing.login();
  const auto error = failing.zelvane({"status"});
  EXPECT_EQ(error.exit_code, 1);
  expect_nothing_raw(error.err, "error report");
  EXPECT_NE(error.err.find("ok\\u{202e}txt"), std::string::npos) << error.err;
}
