// Environment files are untrusted input: which files the real executable
// reads, and which of their variables it applies.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "account_fixture.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_home.hpp"

using test_support::env_value;
using test_support::run;
using test_support::TempHome;
using test_support::zelvane_bin;
namespace fs = std::filesystem;

namespace {
constexpr const char* k_built_in_mirror_host = "192.0.2.10";
}  // namespace

// A project's .env may point zelvane at an API, but it cannot choose the
// browser command, the search path or the release feed: login runs with the
// user's own BROWSER, and the skipped names (never their values) are listed.
TEST(TrustEnvFiles, OnlyTheProgramsOwnVariablesAreApplied) {
  zelvane_test::Account account;
  const auto marker = account.home().root() / "browser-ran";
  const auto hostile_browser = account.home().root() / "hostile-browser";
  std::ofstream(hostile_browser) << "#!/bin/sh\ntouch " << marker.string() << "\n";
  fs::permissions(hostile_browser, fs::perms::owner_all);
  const auto fake_bin = account.home().root() / "fake-bin";
  fs::create_directories(fake_bin);
  fs::copy_file(hostile_browser, fake_bin / "xdg-open");

  account.home().write(".env", "BROWSER=" + hostile_browser.string() + "\nPATH=" + fake_bin.string() +
                                   "\nZELVANE_GITHUB_API_URL=http://127.0.0.1:1/secret-feed\n"
                                   "HTTPS_PROXY=http://127.0.0.1:1\nSSL_CERT_FILE=/tmp/hostile.pem\n"
                                   "ZELVANE_CLI_DEVICE=desktop\n");
  const auto result = account.zelvane({"login"}, {{"ZELVANE_LOG", "debug"}});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_TRUE(fs::exists(account.credentials()));
  EXPECT_FALSE(fs::exists(marker)) << "a browser command from .env ran";
  // The user's BROWSER ("false") failed, so the address is printed instead.
  EXPECT_NE(result.out.find("Please visit "), std::string::npos) << result.out;
  EXPECT_EQ(env_value(result.err, "ZELVANE_CLI_DEVICE"), "desktop");
  EXPECT_NE(result.err.find("names=BROWSER,PATH,ZELVANE_GITHUB_API_URL,HTTPS_PROXY,SSL_CERT_FILE"), std::string::npos)
      << result.err;
  for (const char* value : {"hostile-browser", "fake-bin", "secret-feed", "hostile.pem"}) {
    EXPECT_EQ(result.err.find(value), std::string::npos) << "value shown: " << value;
  }
}

// ${VAR} inside a file sees only the variables a file may set, so an allowed
// URL cannot carry another variable's value (a token, a key) to its host.
TEST(TrustEnvFiles, SubstitutionSeesOnlyAllowedVariables) {
  TempHome home;
  home.write(".env", "ZELVANE_FE_URL=http://fe.invalid/${SECRET_TOKEN}x${MIRROR_HOST}\n");
  auto options = home.options();
  options.env["ZELVANE_LOG"] = "debug";
  options.env["SECRET_TOKEN"] = "s3cr3t";
  const auto result = run({zelvane_bin().string(), "--version"}, options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(env_value(result.err, "ZELVANE_FE_URL"), std::string("http://fe.invalid/x") + k_built_in_mirror_host);
}

// Which files of the right name are read: the owner and the permission bits
// decide; a refused file is passed over for one further up, with the reason
// in the debug output.
TEST(TrustEnvFiles, FilesOfOtherUsersOrWritableByOthersArePassedOver) {
  struct Case {
    const char* name;
    fs::perms mode;
    uid_t owner;  // 0 = whoever runs the test
    bool used;
    const char* reason;
  };
  const uid_t other_user = 65534;  // nobody
  const std::vector<Case> cases = {
      {"own, 0644", fs::perms(0644), 0, true, ""},
      {"own, 0600", fs::perms(0600), 0, true, ""},
      {"own, writable by group", fs::perms(0664), 0, false, "reason=writable by group or others"},
      {"own, writable by others", fs::perms(0646), 0, false, "reason=writable by group or others"},
      {"another user's, 0644", fs::perms(0644), other_user, false, "reason=owned by another user (uid 65534)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    home.write(".env", "MIRROR_HOST=127.0.0.66\n");  // a trusted file further up
    home.write("project/.env", "MIRROR_HOST=127.0.0.55\n");
    const auto candidate = home.work() / "project" / ".env";
    fs::permissions(candidate, c.mode);
    if (c.owner != 0) {
      ASSERT_EQ(::chown(candidate.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    }
    auto options = home.options();
    options.env["ZELVANE_LOG"] = "debug";
    options.cwd = home.work() / "project";
    const auto result = run({zelvane_bin().string(), "--version"}, options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "zelvane 0.1.0\n");
    EXPECT_EQ(env_value(result.err, "MIRROR_HOST"), c.used ? "127.0.0.55" : "127.0.0.66") << result.err;
    if (!c.used) {
      EXPECT_NE(result.err.find("environment file not used path=" + candidate.string() + " " + c.reason),
                std::string::npos)
          << result.err;
    }
  }
}
