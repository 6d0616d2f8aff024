// status, login and logout through the real executable against the devserver.
#include <sys/stat.h>
#include <csignal>
#include <regex>

#include "account_fixture.hpp"

using zelvane_test::Account;

// A fresh Account holds no session until a login has run, so status has nothing to show. That
// counts as success: exit code 0, the hint on stdout and nothing on stderr.
TEST(Status, NotLoggedIn) {
  Account account;
  const auto result = account.zelvane({"status"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "You are not logged in. Please run `zelvane login`.\n");
  EXPECT_EQ(result.err, "");
}

TEST(Login, DeviceFlowStoresTheSessionThenStatusShowsIt) {
  Account account;
  const auto result = account.zelvane({"login"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The test does not know the code in advance, so it compares only the fixed text on either side
  // of it.
  EXPECT_TRUE(result.out.starts_with("Initiating login...\n✔ Device code received. Your code is ")) << result.out;
  // BROWSER=false: the browser cannot be opened, so the address is shown.
  EXPECT_NE(result.out.find("Please visit " + account.server().base_url() + "/device and enter the code "),
            std::string::npos)
      << result.out;
  EXPECT_TRUE(result.out.ends_with(" to authorise.\n✅ Logged in successfully!\n")) << result.out;

  struct stat st {};
  ASSERT_EQ(::stat(account.credentials().c_str(), &st), 0);
  // st_mode also carries the file type; a regular file with these permissions reads 0100600. The
  // mask leaves 0600, which is read and write for the owner and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string stored = test_support::slurp(account.credentials());
  // Compares bytes, not parsed values: a parsed comparison would still pass if the indent or the
  // key order changed.
  EXPECT_EQ(stored, account.stored().dump(2)) << "pretty printed, keys sorted, no final newline";
  EXPECT_EQ(test_support::slurp(account.app_dir() / "ca.pem"), account.stored()["ca_certificate_pem"]);

  // TZ is pinned because the renewal date is shown in the local zone. The date itself is not
  // compared here, only the text up to it.
  const auto status = account.zelvane({"status"}, {{"TZ", "UTC"}});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("✔ Logged in as demo@zelvane.localhost!\n\n✔ Plan: Developer\n🔄 Renews on: "))
      << status.out;
  EXPECT_TRUE(status.out.ends_with("\n\n📦 Registered domains:\n  - app.localhost\n")) << status.out;
}

TEST(Login, BrowserLauncherGetsTheCompleteAddress) {
  Account account;
  const auto script = account.home().root() / "browser.sh";
  const auto seen = account.home().root() / "opened";
  // The script saves its first argument. printf '%s' adds no newline, so the file holds exactly
  // the address. The temporary stream is closed at the end of this statement, so the script is
  // complete before login runs it.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << seen.string() << "'\n";
  // A file made by ofstream has no execute bit, and without one the script could not be started.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const auto result = account.zelvane({"login"}, {{"BROWSER", script.string()}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("A browser window has been opened for authorisation.\n"), std::string::npos);
  EXPECT_TRUE(test_support::slurp(seen).starts_with(account.server().base_url() + "/device?code="));
  // What follows the prefix is the code: an address ending in "?code=ABCD-1234" gives "ABCD-1234".
  // Putting it into the expected output below proves that the browser and the terminal were given
  // the same code.
  const std::string code = test_support::slurp(seen).substr((account.server().base_url() + "/device?code=").size());
  EXPECT_EQ(result.out, "Initiating login...\n✔ Device code received. Your code is " + code +
                            "\nA browser window has been opened for authorisation.\n✅ Logged in successfully!\n");
  EXPECT_EQ(result.err, "");
}

TEST(Login, BrowserFailureShowsTheAddressAndCode) {
  const std::regex code_line("Your code is ([A-Z]{4}-[0-9]{4})\n");
  // "false" starts but exits with a failure, while the second path cannot be started at all. Both
  // must end in the same output and a successful login.
  for (const char* launcher : {"false", "/nonexistent/browser"}) {
    // Each launcher needs its own account, because a login with a stored session stops at "Already
    // logged in!" and opens no browser.
    Account account;
    const auto result = account.zelvane({"login"}, {{"BROWSER", launcher}});
    ASSERT_EQ(result.exit_code, 0) << launcher << ": " << result.err;
    // The match points into result.out, so that string must stay alive and unchanged while
    // match[1] is used.
    std::smatch match;
    ASSERT_TRUE(std::regex_search(result.out, match, code_line)) << result.out;
    EXPECT_EQ(result.out, "Initiating login...\n✔ Device code received. Your code is " + match[1].str() +
                              "\nPlease visit " + account.server().base_url() + "/device and enter the code " +
                              match[1].str() + " to authorise.\n✅ Logged in successfully!\n")
        << launcher;
    EXPECT_EQ(result.err, "") << launcher;
  }
}

TEST(Status, FallbacksAndRenewalDateInTheLocalZone) {
  Account account;
  account.login();
  auto creds = account.stored();
  // The real token and origin stay, so the domain list can still be fetched. The account's other
  // details are dropped, which is what brings out "unknown" and "Free".
  nlohmann::json bare = {{"access_token", creds["access_token"]},
                         {"expires", "2026-03-05T10:00:00Z"},
                         {"api_origin", creds["api_origin"]}};
  account.store(bare);
  struct Case {
    std::string tz;
    std::string date;
  };
  // POSIX zone strings count hours west of Greenwich, so UTC+11 is eleven hours behind UTC: 10:00
  // on March 5 becomes 23:00 on March 4.
  for (const auto& c : std::vector<Case>{{"UTC", "March 05, 2026"}, {"UTC+11", "March 04, 2026"}}) {
    const auto result = account.zelvane({"status"}, {{"TZ", c.tz}});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "✔ Logged in as unknown!\n\n✔ Plan: Free\n🔄 Renews on: " + c.date +
                              "\n\n📦 Registered domains:\n  - app.localhost\n");
  }
  bare["expires"] = "1767225600";  // text that is not a timestamp: the line is left out
  account.store(bare);
  const auto result = account.zelvane({"status"});
  EXPECT_EQ(result.out, "✔ Logged in as unknown!\n\n✔ Plan: Free\n\n📦 Registered domains:\n  - app.localhost\n");
}

TEST(Status, ColoursOnlyWhenColourIsOn) {
  Account account;
  account.login();
  auto creds = account.stored();
  creds.erase("expires");
  account.store(creds);
  const auto coloured = account.zelvane({"status"}, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", ""}});
  // 1;32 is bold green, 34 further down is blue and 0 resets. The reset comes before the "!", so
  // only the address is coloured.
  EXPECT_NE(coloured.out.find("✔ Logged in as \x1b[1;32mdemo@zelvane.localhost\x1b[0m!"), std::string::npos)
      << coloured.out;
  EXPECT_NE(coloured.out.find("  - \x1b[34mapp.localhost\x1b[0m\n"), std::string::npos) << coloured.out;
  // With both variables set to 1, NO_COLOR wins. Looking for the bare escape byte catches every
  // colour sequence, not just the two above.
  const auto plain = account.zelvane({"status"}, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos) << plain.out;
}

TEST(Status, EmptyDomainListIsShownAsNone) {
  // A 401 from the domain list is shown as an empty list with exit code 0, whereas a 500 makes
  // status fail.
  Account account({"--auto-approve", "--fail-http", "/domains/cli=401"});
  account.login();
  const auto result = account.zelvane({"status"}, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", ""}});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(result.out.ends_with("📦 Registered domains:\n  \x1b[2m(none)\x1b[0m\n")) << result.out;
}

TEST(Status, Errors) {
  // The text after the last colon is the reply body, and it comes back at the end of the error
  // message.
  Account account({"--auto-approve", "--fail-http", "/domains/cli=500:0:boom"});
  account.login();
  auto result = account.zelvane({"status"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(result.out.ends_with("📦 Registered domains:\n")) << "header lines come first: " << result.out;
  EXPECT_EQ(result.err, "Error: Api(Other(\"Failed to list domains (status 500 Internal Server Error): boom\"))\n");

  // Opening the stream truncates the file, so the valid session is gone and the next run fails at
  // parsing, not at the service.
  std::ofstream(account.credentials()) << "{not json";
  result = account.zelvane({"status"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(result.err.starts_with("Error: Other(\"Failed to parse credentials: ")) << result.err;

  std::filesystem::remove(account.credentials());
  // The file has to be removed first, since a directory cannot take its place. On Linux a
  // directory can be opened for reading but not read, which gives error 21 (EISDIR).
  std::filesystem::create_directory(account.credentials());
  result = account.zelvane({"status"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "Error: Other(\"Failed to read credentials: Is a directory (os error 21)\")\n");
}

TEST(Login, AlreadyLoggedInShowsStatusAndHint) {
  Account account;
  account.login();
  auto result = account.zelvane({"login"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(result.out.starts_with("✔ Already logged in!\n✔ Logged in as demo@zelvane.localhost!\n")) << result.out;
  EXPECT_TRUE(result.out.ends_with("To login with a different account, please run `zelvane logout`.\n")) << result.out;

  // Unreadable credentials still count as a session for login: the status failure becomes a
  // warning with exit code 0, where the status command itself exits with 1.
  std::ofstream(account.credentials()) << "garbage";
  result = account.zelvane({"login"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "✔ Already logged in!\n");
  EXPECT_TRUE(result.err.starts_with("Warning: Could not display full status: Failed to parse credentials: "))
      << result.err;
  EXPECT_TRUE(result.err.ends_with(
      ". You might still be logged in.\nIf you encounter issues, try running `zelvane logout` first.\n"))
      << result.err;
}

TEST(Logout, NotLoggedInTouchesNothing) {
  Account account;
  const auto result = account.zelvane({"logout"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "You are not logged in. To login, run `zelvane login`.\n");
}

TEST(Logout, RevokesAndRemovesEverything) {
  Account account;
  account.login();
  // A nested folder makes sure that logout removes the whole tree and not just the files login
  // wrote.
  std::filesystem::create_directories(account.app_dir() / "certs" / "app.localhost");
  const auto result = account.zelvane({"logout"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "Cleaning up local data...\n✅ Logged out\n");
  EXPECT_FALSE(std::filesystem::exists(account.app_dir()));
}

// A refusal is still an answer from the service, so logout only warns and goes on to delete the
// local data.
TEST(Logout, RefusedRevokeStillCleansUp) {
  Account account({"--auto-approve", "--fail-http", "/auth/cli/revoke=500:0:nope"});
  account.login();
  const auto result = account.zelvane({"logout"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "Warning: Server revoke failed (status 500 Internal Server Error): nope.\n");
  EXPECT_EQ(result.out, "Cleaning up local data...\n✅ Logged out\n");
  EXPECT_FALSE(std::filesystem::exists(account.app_dir()));
}

TEST(Logout, RefusalWarningCarriesTheServiceReply) {
  struct Case {
    std::vector<std::string> server_args;  // the refusal comes after the login
    std::string warning;
  };
  // The warning is the status, a colon, the raw body and a full stop. Without a body it therefore
  // ends in ": .", and a JSON body is passed on unparsed.
  const Case cases[] = {
      {{"--auto-approve", "--fail-http", "/auth/cli/revoke=503"},
       "Warning: Server revoke failed (status 503 Service Unavailable): .\n"},
      {{"--auto-approve", "--fail-http", "/auth/cli/revoke=401:0:{\"code\":\"INVALID_TOKEN\"}"},
       "Warning: Server revoke failed (status 401 Unauthorized): {\"code\":\"INVALID_TOKEN\"}.\n"},
  };
  for (const auto& c : cases) {
    Account account(c.server_args);
    account.login();
    const auto result = account.zelvane({"logout"});
    EXPECT_EQ(result.exit_code, 0) << c.warning;
    EXPECT_EQ(result.err, c.warning);
    EXPECT_EQ(result.out, "Cleaning up local data...\n✅ Logged out\n");
  }
}

TEST(Logout, UnsentRevokeLeavesEverythingInPlace) {
  Account account;
  account.login();
  // The API the session belongs to goes away (pointing at another API instead
  // would be refused before any request: the session keeps to its origin).
  account.server().process().signal(SIGKILL);
  // The signal only asks for the process to end. Waiting until it has gone keeps logout from still
  // reaching the server.
  ASSERT_TRUE(account.server().process().wait(std::chrono::seconds(10)).has_value());
  const auto result = account.zelvane({"logout"});
  // With no answer at all, logout fails before the cleanup, so the session remains on disk for
  // another attempt.
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(result.err.starts_with("Error: Api(Other(\"Failed to revoke CLI session: ")) << result.err;
  EXPECT_TRUE(std::filesystem::exists(account.credentials()));
  EXPECT_TRUE(std::filesystem::exists(account.app_dir() / "ca.pem"));
}
