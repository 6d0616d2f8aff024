// The application folder as an older release left it: opened up by a umask of
// 000, or with a file another local user put there. Every command that reads
// the folder repairs what is ours and refuses what another user controls.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "account_fixture.hpp"

using zelvane_test::Account;
namespace fs = std::filesystem;

namespace {

constexpr uid_t k_nobody = 65534;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A logged-in account with a certificate folder, everything opened to 0777/0666
// as a release under umask 000 would have left it.
struct OpenedUp {
  Account account;
  fs::path certs = account.app_dir() / "certs";
  fs::path domain = certs / "app.localhost";
  OpenedUp() {
    account.login();
    fs::create_directories(domain);
    std::ofstream(domain / "private.key") << "key";
    std::ofstream(domain / "cert.pem") << "cert";
    for (const auto& folder : {account.app_dir(), certs, domain}) ::chmod(folder.c_str(), 0777);
    for (const auto& file :
         {account.credentials(), account.app_dir() / "ca.pem", domain / "private.key", domain / "cert.pem"}) {
      ::chmod(file.c_str(), 0666);
    }
  }
};

}  // namespace

TEST(TrustOldFolders, OurOwnFolderIsRepairedByEveryCommandThatReadsIt) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {{"status"}, 0}, {{"status", "--json"}, 0},
      {{"login"}, 0},  {{"mirror", "-p", "3000", "bad domain"}, 1},  // refused after the check, before any tunnel work
      {{"logout"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    OpenedUp old;
    const auto result = old.account.zelvane(c.args);
    EXPECT_EQ(result.exit_code, c.status) << result.out << result.err;
    if (c.args.front() == "logout") {
      EXPECT_FALSE(fs::exists(old.account.app_dir()));
      continue;
    }
    EXPECT_EQ(mode_of(old.account.app_dir()), 0700u);
    EXPECT_EQ(mode_of(old.certs), 0700u);
    EXPECT_EQ(mode_of(old.domain), 0700u);
    EXPECT_EQ(mode_of(old.account.credentials()), 0600u);
    EXPECT_EQ(mode_of(old.domain / "private.key"), 0600u);
    EXPECT_EQ(mode_of(old.account.app_dir() / "ca.pem"), 0644u);
    EXPECT_EQ(mode_of(old.domain / "cert.pem"), 0644u);
  }
}

// A file or folder another user owns is refused with a line naming it, before
// anything is read from it or sent anywhere.
TEST(TrustOldFolders, WhatAnotherUserOwnsIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  struct Case {
    std::string name;
    std::function<fs::path(OpenedUp&)> planted;  // returns the path given to another user
  };
  const std::vector<Case> cases = {
      {"ca.pem replaced", [](OpenedUp& old) { return old.account.app_dir() / "ca.pem"; }},
      {"credentials.json", [](OpenedUp& old) { return old.account.credentials(); }},
      {"certs folder", [](OpenedUp& old) { return old.certs; }},
      {"a domain's key", [](OpenedUp& old) { return old.domain / "private.key"; }},
      {"the application folder", [](OpenedUp& old) { return old.account.app_dir(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedUp old;
    const auto path = c.planted(old);
    ASSERT_EQ(::chown(path.c_str(), k_nobody, k_nobody), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status"}, {"mirror", "-p", "3000", "app.localhost"}, {"logout"}}) {
      const auto result = old.account.zelvane(args);
      EXPECT_EQ(result.exit_code, 1) << args.front() << ": " << result.out << result.err;
      EXPECT_EQ(result.out, "") << args.front();
      EXPECT_EQ(result.err, "Error: Refusing to use " + path.string() +
                                ": it is owned by another user (uid 65534), not by this one (uid 0); remove it, or "
                                "log in again after removing the folder\n")
          << args.front();
    }
    EXPECT_TRUE(fs::exists(old.account.credentials())) << "nothing was removed";
  }
}

// A file of ours that others may write and whose mode cannot be changed (here
// made immutable) is refused too; the test needs root and a file system with
// the immutable attribute.
TEST(TrustOldFolders, AnOpenFileThatCannotBeRepairedIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "the immutable attribute needs root";
  OpenedUp old;
  const auto ca = old.account.app_dir() / "ca.pem";
  const auto chattr = [&](const char* flag) {
    return test_support::run({"chattr", flag, ca.string()}, old.account.options()).exit_code == 0;
  };
  if (!chattr("+i")) GTEST_SKIP() << "chattr +i is not available here";
  const auto result = old.account.zelvane({"status"});
  const mode_t left = mode_of(ca);
  ASSERT_TRUE(chattr("-i"));
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: Refusing to use " + ca.string() +
                            ": other users may write to it (mode 0666) and it cannot be set to 0644: Operation not "
                            "permitted\n");
  EXPECT_EQ(left, 0666u);
}
