// Trust anchors of the user's own: the real executable against a devserver
// that serves its API and release feed over https with a certificate from its
// own CA. ZELVANE_CA_FILE from the real environment makes it trusted for the
// account API, the issuance request and the update requests; from a .env file
// it changes nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <chrono>

#include <fstream>
#include <iterator>

#include "account_fixture.hpp"
#include "update/target.hpp"
#include "update_feed.hpp"

using zelvane_test::Account;
using namespace std::chrono_literals;

namespace {

std::filesystem::path ca_file(Account& account) {
  return account.server().data_dir() / "ca" / "ca.pem";
}

// Ends at the colon because the detail after it is not checked. It also marks the cases that must
// show the hint about ZELVANE_CA_FILE.
const std::string k_refused = "certificate verification failed: ";

}  // namespace

TEST(TrustAnchors, HttpsApiIsTrustedOnlyThroughZelvaneCaFileInTheRealEnvironment) {
  Account account({"--auto-approve", "--https"});
  ASSERT_TRUE(account.server().api_url().starts_with("https://")) << account.server().api_url();
  const auto ca = ca_file(account).string();
  const auto no_certificate = account.home().root() / "empty.pem";
  std::ofstream(no_certificate) << "not a certificate\n";

  struct Case {
    std::string name;
    test_support::EnvMap env;
    std::string env_file_line;  // appended to .env.local
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no CA file", {}, "", k_refused},
      {"CA file only in .env.local", {}, "ZELVANE_CA_FILE=" + ca + "\n", k_refused},
      {"missing file", {{"ZELVANE_CA_FILE", ca + ".missing"}}, "", "cannot read the certificates of ZELVANE_CA_FILE"},
      {"file without a certificate",
       {{"ZELVANE_CA_FILE", no_certificate.string()}},
       "",
       "ZELVANE_CA_FILE (" + no_certificate.string() + ") holds no PEM certificate"},
  };
  const std::string env_local = account.server().env_local();
  for (const auto& c : cases) {
    account.home().write(".env.local", env_local + c.env_file_line);
    const auto result = account.zelvane({"login"}, c.env);
    EXPECT_EQ(result.exit_code, 1) << c.name << ": " << result.out << result.err;
    EXPECT_NE((result.out + result.err).find(c.error), std::string::npos) << c.name << ": " << result.out << result.err;
    if (c.error == k_refused) {
      EXPECT_NE(result.err.find("set ZELVANE_CA_FILE to its PEM file"), std::string::npos) << c.name << result.err;
    }
    EXPECT_FALSE(std::filesystem::exists(account.credentials())) << c.name;
  }
  account.home().write(".env.local", env_local);

  // Trusted: login, the domain list and the certificate issuance all go over https.
  const test_support::EnvMap trusted = {{"ZELVANE_CA_FILE", ca}};
  const auto login = account.zelvane({"login"}, trusted);
  ASSERT_EQ(login.exit_code, 0) << login.out << login.err;
  EXPECT_TRUE(account.stored()["cert_issue_endpoint"].get<std::string>().starts_with("https://"));
  const auto status = account.zelvane({"status"}, trusted);
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_TRUE(status.out.ends_with("📦 Registered domains:\n  - app.localhost\n")) << status.out;

  const auto untrusted_status = account.zelvane({"status"});
  EXPECT_EQ(untrusted_status.exit_code, 1);
  EXPECT_NE(untrusted_status.err.find(k_refused), std::string::npos) << untrusted_status.err;

  // The tunnel itself trusts ca.pem alone, whatever ZELVANE_CA_FILE says.
  test_support::Background mirror({test_support::zelvane_bin().string(), "mirror", "-p", "9", "app.localhost"},
                                  account.options(trusted));
  ASSERT_TRUE(mirror.wait_for_output("Press Ctrl+C to stop mirroring", 30s)) << mirror.out() << mirror.err();
  EXPECT_TRUE(mirror.out().starts_with("🗝️  Saved client certificate and key for 'app.localhost'\n"))
      << mirror.out();
}

TEST(TrustAnchors, UpdateOverHttpsTrustsTheUsersCaAndNeverFollowsARedirectToHttp) {
  using namespace update_test;
  const std::string asset = "zelvane-" + zelvane_cli::update::build_target()->triple;
  const std::string program = "#!/bin/sh\necho zelvane 0.2.0\n";
  ReleaseFeed https_feed({"--https"});
  ReleaseFeed plain_feed;
  ASSERT_TRUE(https_feed.api_url().starts_with("https://"));
  https_feed.publish(k_update_repo, "v0.2.0", asset, program);
  plain_feed.publish(k_update_repo, "v0.2.0", asset, program);

  struct Case {
    std::string name;
    bool trusted;
    std::optional<std::string> redirect_to;  // where the asset's download is sent instead
    std::optional<std::string> error;        // none = installed
  };
  const std::string plain_download =
      plain_feed.api_url() + "/repos/" + k_update_repo + "/releases/download/v0.2.0/" + asset;
  const std::vector<Case> cases = {
      {"untrusted", false, std::nullopt,
       "update failed: NetworkError: error sending request for url (" + https_feed.api_url() + "/repos/" +
           k_update_repo + "/releases/latest): " + k_refused},
      {"redirected to http", true, plain_download, "refused to leave https"},
      {"trusted", true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    test_support::TempHome home;
    write_cache(home, cache_json(std::chrono::hours(1), std::nullopt));
    const auto exe = home.root() / "bin" / "zelvane";
    std::filesystem::create_directories(exe.parent_path());
    std::filesystem::copy_file(test_support::zelvane_bin(), exe);
    const auto location = std::string(k_update_repo) + "/v0.2.0/" + asset + ".location";
    https_feed.write(location, c.redirect_to.value_or(""));  // empty: the feed's own download
    auto options = home.options();
    options.env["ZELVANE_GITHUB_API_URL"] = https_feed.api_url();
    if (c.trusted) options.env["ZELVANE_CA_FILE"] = https_feed.ca_file().string();
    options.stdin_data = "y\n";
    const auto result = test_support::run({exe.string(), "update"}, options);
    if (!c.error) {
      EXPECT_EQ(result.exit_code, 0) << c.name << ": " << result.out << result.err;
      EXPECT_EQ(test_support::slurp(exe), program) << c.name;
      continue;
    }
    EXPECT_EQ(result.exit_code, 1) << c.name << ": " << result.out << result.err;
    EXPECT_NE(result.err.find(*c.error), std::string::npos) << c.name << ": " << result.err;
    EXPECT_EQ(std::filesystem::file_size(exe), std::filesystem::file_size(test_support::zelvane_bin())) << c.name;
  }
}

// ZELVANE_CA_FILE is read only when a request uses TLS, and only as a regular
// file of at most 1 MiB: a FIFO no longer blocks the command, /dev/zero is
// not read until memory runs out, a huge file is refused unread.
TEST(TrustAnchors, UserCaFileIsReadOnlyForHttpsAndOnlyAsASmallRegularFile) {
  Account https_account({"--auto-approve", "--https"});
  const auto fifo = https_account.home().root() / "ca.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto huge = https_account.home().root() / "huge.pem";
  {
    std::ifstream ca(ca_file(https_account));
    std::string pem((std::istreambuf_iterator<char>(ca)), std::istreambuf_iterator<char>());
    std::ofstream out(huge);
    while (out.tellp() <= 1024 * 1024) out << pem;
  }
  struct Case {
    std::string name;
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"FIFO", fifo.string(), "ZELVANE_CA_FILE (" + fifo.string() + "): not a regular file"},
      {"/dev/zero", "/dev/zero", "ZELVANE_CA_FILE (/dev/zero): not a regular file"},
      {"over 1 MiB", huge.string(), "ZELVANE_CA_FILE (" + huge.string() + "): larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = https_account.options({{"ZELVANE_CA_FILE", c.path}});
    options.timeout = 20s;
    const auto result = test_support::run({test_support::zelvane_bin().string(), "login"}, options);
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
  }

  // Over plain http the file is never opened: a FIFO in it changes nothing.
  Account plain_account;
  plain_account.login();
  auto options = plain_account.options({{"ZELVANE_CA_FILE", fifo.string()}});
  options.timeout = 20s;
  const auto status = test_support::run({test_support::zelvane_bin().string(), "status"}, options);
  EXPECT_EQ(status.exit_code, 0) << status.out << status.err;
}
