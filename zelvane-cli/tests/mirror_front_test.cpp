// The mirror command's front end: session check, port prompt, domain choice,
// and the credential checks before any tunnel is opened.
#include "account_fixture.hpp"

using zelvane_test::Account;

// Nothing has logged in, so the session check fails before the port or domain is used. The note on
// stdout shows that the command went through its revoke step all the same and found nothing there.
// Both streams are compared whole, so an extra line on either one fails the test.
TEST(MirrorFront, NoCredentialsEndsWithTheSessionMessage) {
  Account account;
  const auto result = account.zelvane({"mirror", "-p", "3000", "app.localhost"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "Your session has expired or been revoked: An unexpected error occurred: Not logged in: no credentials "
            "found. Please run `zelvane login`.\n");
  EXPECT_EQ(result.out, "No CLI credentials found; nothing to revoke.\n");
}

TEST(MirrorFront, ExpiredSessionIsRevokedAndRemovedWithoutPrompting) {
  Account account;
  account.login();
  auto creds = account.stored();
  // Only the expiry changes, so the tokens from the login stay in place. With its offset the time
  // is 2019-12-31T22:00:00Z, which is past however the offset is read.
  creds["expires"] = "2020-01-01T00:00:00+02:00";
  account.store(creds);
  // No -p and no terminal: a prompt would fail with 101, so reaching status 1 proves nothing was asked.
  const auto result = account.zelvane({"mirror"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "Your session has expired or been revoked: An unexpected error occurred: Session revoked or expired. "
            "Please run `zelvane login`.\n");
  // The whole application folder has to go, not just credentials.json, so ca.pem goes with it.
  EXPECT_FALSE(std::filesystem::exists(account.app_dir()));
}

// The session is valid and the domain is given, which leaves the port as the one thing to ask for.
// Status 101 marks a prompt that could not run, while refused sessions and failed requests end
// with 1.
TEST(MirrorFront, PortPromptWithoutATerminalIsFatal) {
  Account account;
  account.login();
  const auto result = account.zelvane({"mirror", "app.localhost"});
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_EQ(result.err, "Failed to read port: IO error: not a terminal\n");
}

// A 401 from the domain listing turns into advice to log in or register, while a 500 is shown with
// its status, reason phrase and body ("boom").
TEST(MirrorFront, DomainListFailures) {
  struct Case {
    std::string fault;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"/domains/cli=401", "No registered domains found. Please login or use the dashboard to register a domain.\n"},
      {"/domains/cli=500:0:boom",
       "Failed to list domains: An unexpected error occurred: Failed to list domains (status 500 Internal Server "
       "Error): boom. Please ensure you are logged in and have registered domains.\n"},
  };
  for (const auto& c : cases) {
    // The fault is an argument of the account's server, so each case needs its own Account. It
    // names the listing path alone, which lets the login below succeed.
    Account account({"--auto-approve", "--fail-http", c.fault});
    account.login();
    const auto result = account.zelvane({"mirror", "-p", "3000"});
    EXPECT_EQ(result.exit_code, 1) << c.fault;
    EXPECT_EQ(result.err, c.err);
  }
}

// With -p given the port prompt is skipped, and the listing succeeds, so the run gets as far as
// the domain menu. Status 101 tells this apart from the listing failures above, which end with 1.
TEST(MirrorFront, SelectionWithoutATerminalIsFatal) {
  Account account;
  account.login();
  const auto result = account.zelvane({"mirror", "-p", "3000"});
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_EQ(result.err, "Domain selection failed: IO error: not a terminal\n");
}

TEST(MirrorFront, CredentialChecksComeBeforeAnyCertificateWork) {
  struct Case {
    std::string drop;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"cert_issue_endpoint", "Failed to start mirror: Missing cert_issue_endpoint in credentials\n"},
      {"user", "Failed to start mirror: Missing user object in credentials\n"},
  };
  for (const auto& c : cases) {
    Account account;
    account.login();
    auto creds = account.stored();
    creds.erase(c.drop);
    // The key is erased from the copy in memory, so it must be stored again before the next
    // zelvane process can see the change.
    account.store(creds);
    const auto result = account.zelvane({"mirror", "-p", "3000", "app.localhost"});
    EXPECT_EQ(result.exit_code, 1) << c.drop;
    EXPECT_EQ(result.err, c.message);
    EXPECT_FALSE(std::filesystem::exists(account.app_dir() / "certs")) << c.drop;
  }
  Account account;
  account.login();
  // The credentials stay complete here, so the missing file alone must stop the run.
  std::filesystem::remove(account.app_dir() / "ca.pem");
  const auto result = account.zelvane({"mirror", "-p", "3000", "app.localhost"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "Failed to start mirror: Missing CA certificate at " + (account.app_dir() / "ca.pem").string() +
                            "; please run 'zelvane login'\n");
  EXPECT_FALSE(std::filesystem::exists(account.app_dir() / "certs"));
}

TEST(MirrorFront, IssuanceRefusalShowsStatusAndBodyAndWritesNothing) {
  struct Case {
    std::string fault;
    std::string err_start;
  };
  const std::vector<Case> cases = {
      {"/certificates/issue=401:0:nope",
       "Failed to start mirror: Certificate request failed (status 401 Unauthorized): nope\n"},
      {"/certificates/issue=200:0:{\"clientCert\":\"x\"}", "Failed to start mirror: Invalid certificate response: "},
  };
  for (const auto& c : cases) {
    Account account({"--auto-approve", "--fail-http", c.fault});
    account.login();
    const auto result = account.zelvane({"mirror", "-p", "3000", "app.localhost"});
    EXPECT_EQ(result.exit_code, 1) << c.fault;
    EXPECT_TRUE(result.err.starts_with(c.err_start)) << result.err;
    EXPECT_FALSE(std::filesystem::exists(account.app_dir() / "certs" / "app.localhost" / "private.key")) << c.fault;
  }
}

TEST(MirrorFront, SelectionOffersTheDomainsInServerOrder) {
  // Declared before the account, so it is destroyed after it and the folder outlasts the server
  // configured from it.
  test_support::TempHome scratch;
  Account account(zelvane_test::config_args(scratch, R"({"accounts":[{"id":"u1","email":"two@example.test",
    "domains":[{"name":"first.localhost","dravikPort":1},{"name":"second.localhost","dravikPort":2}]}]})"));
  account.login();
  auto options = account.options({{"TERM", "xterm"}});
  // An unreachable tunnel host so the run ends right after the choice.
  options.env["MIRROR_HOST"] = "";
  test_support::Pty pty({test_support::zelvane_bin().string(), "mirror", "-p", "3000", "--host", "127.0.0.1"}, options);
  ASSERT_TRUE(pty.expect("second.localhost")) << pty.screen();
  const auto menu = pty.screen();
  // A missing first entry would give npos, the largest value, and fail this comparison too. The
  // second entry is known to be there from the wait above.
  EXPECT_LT(menu.find("first.localhost"), menu.find("second.localhost"));
  EXPECT_NE(menu.find("Select domain to mirror"), std::string::npos);
  // The menu starts on the first entry, j moves down one and the carriage return confirms, so the
  // choice must be second.localhost.
  pty.send("j\r");
  pty.wait(std::chrono::seconds(30));
  EXPECT_NE(pty.screen().find("Select domain to mirror · second.localhost"), std::string::npos) << pty.screen();
}

// A domain is checked where it enters, before any key is made or any request
// is sent: the issuance endpoint here would answer 401, so a message other than
// the domain's own shows that the certificate request went out first.
TEST(MirrorFront, DomainIsRefusedBeforeAnyIssuanceOrConnect) {
  struct Case {
    std::string domain;
    std::string err;
  };
  const std::string mtls = "Failed to start mirror: mTLS utility error: An unexpected error occurred: ";
  const std::vector<Case> cases = {
      {"../escape", mtls + "Invalid domain '../escape': it contains a path separator or NUL\n"},
      {"..", mtls + "Invalid domain '..': not usable as a folder name\n"},
      {"bücher.localhost",
       mtls + "Invalid domain for SAN: invalid IA5 string (not 7-bit ASCII): \"bücher.localhost\"\n"},
      {"has space.localhost", "Failed to start mirror: An unexpected error occurred: Invalid SNI\n"},
      {"x-.localhost", "Failed to start mirror: An unexpected error occurred: Invalid SNI\n"},
  };
  Account account({"--auto-approve", "--fail-http", "/certificates/issue=401:0:nope"});
  account.login();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    const auto result = account.zelvane({"mirror", "-p", "3000", c.domain});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(std::filesystem::exists(account.app_dir() / "certs"));
  }
}
