// Login and certificate work under faults: the server killed while zelvane
// waits on it, folders that cannot take a file, and broken replies.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <fstream>

#include "faults_support.hpp"

using namespace faults_test;
using zelvane_test::Account;

namespace {

// Every file below `dir`, relative, sorted.
std::vector<std::string> files_under(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  // With an error_code the walk does not throw: a folder that does not exist yet gives an empty
  // list, which the "writes nothing" checks rely on.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Folders are not listed, so a command may create an empty one without failing a comparison.
    if (it->is_regular_file()) out.push_back(std::filesystem::relative(it->path(), dir).string());
  }
  // Directory order is unspecified; callers compare whole vectors, so the order must be fixed
  // here.
  std::sort(out.begin(), out.end());
  return out;
}

// A 64 KiB tmpfs mounted on `dir` and filled up to the last byte, unmounted
// again at the end; `mounted` is false when this process may not mount.
class FullDisk {
 public:
  explicit FullDisk(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir);
    // Mounting needs privileges. A refusal is no error here: it leaves mounted_ false, and the
    // destructor then unmounts nothing.
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") == 0;
    if (!mounted_) return;
    std::ofstream filler(dir / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    // 64 blocks of 4096 bytes are 256 KiB, four times the disk's size, so the loop ends on a
    // failed write. Flushing after each block brings that failure out at once instead of leaving
    // it in the stream's buffer.
    for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) filler.flush();
  }
  ~FullDisk() {
    // MNT_DETACH takes the mount out of the tree even if a file on it is still open.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

// True when `text` is well-formed UTF-8.
bool valid_utf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte's top bits give the number of bytes that follow: 0xC3 >> 5 is 6, so one; 0xED
    // >> 4 is 0xE, so two. 0xFF, or a stray continuation byte such as 0x80, matches no pattern and
    // gives -1.
    const int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
    // Refuses a sequence cut off by the end of the text: a lone 0xC3 has i + extra = 1 and size 1.
    // For a single byte the limit is one higher, so the last character still passes.
    if (extra < 0 || i + extra >= text.size() + (extra == 0 ? 1 : 0)) return false;
    for (int k = 1; k <= extra; ++k) {
      // Following bytes must start with the bits 10: 0xA0 >> 6 is 2, but 0x28 >> 6 is 0 and fails.
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
    }
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

}  // namespace

TEST(FaultsAccount, ServerKilledDuringLoginPollingFailsClearlyAndWritesNothing) {
  Account account({"--poll-interval", "1"});  // no approval: zelvane keeps polling
  test_support::Background login({test_support::zelvane_bin().string(), "login"}, account.options());
  ASSERT_TRUE(login.wait_for_output("Your code is", 10s)) << login.out() << login.err();
  std::this_thread::sleep_for(1500ms);  // at least one poll has been answered "pending"
  account.server().process().signal(SIGKILL);
  const auto status = login.wait(20s);
  ASSERT_TRUE(status.has_value()) << "login hung after the server went away";
  EXPECT_EQ(*status, 1);
  EXPECT_NE(login.err().find("Polling error: "), std::string::npos) << login.err();
  // Credentials may only be written once a token has arrived, so an aborted login leaves the
  // folder without files.
  EXPECT_EQ(files_under(account.app_dir()), std::vector<std::string>{});
}

TEST(FaultsAccount, ServerKilledDuringMirrorEndsIt) {
  // Killed before the tunnel is up (while the certificate request waits) and after.
  {
    Account account({"--auto-approve", "--fail-http", "/certificates/issue=200:5000:{}"});
    account.login();
    test_support::Background mirror({test_support::zelvane_bin().string(), "mirror", "-p", "3000", "app.localhost"},
                                    account.options());
    std::this_thread::sleep_for(1000ms);
    account.server().process().signal(SIGKILL);
    const auto status = mirror.wait(20s);
    ASSERT_TRUE(status.has_value()) << "mirror hung after the server went away";
    EXPECT_EQ(*status, 1);
    EXPECT_TRUE(mirror.err().starts_with("Failed to start mirror: Failed to request certificate: ")) << mirror.err();
    EXPECT_FALSE(std::filesystem::exists(account.app_dir() / "certs" / "app.localhost" / "private.key"));
  }
  Service service([](Socket&, int) {}, false);
  Mirror mirror(service.port());
  mirror.account().server().process().signal(SIGKILL);
  const auto status = mirror.process().wait(15s);
  ASSERT_TRUE(status.has_value()) << "mirror hung after the server went away";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(mirror.process().err(), "");
}

TEST(FaultsFiles, FullDiskGivesAClearErrorAndLeavesNoPartialFile) {
  struct Case {
    std::string name;
    std::string full;  // folder (below the app folder) that gets a full disk
    std::vector<std::string> command;
    std::string err_start;
  };
  const std::vector<Case> cases = {
      {"credentials", "", {"login"}, "Failed to write credentials: "},
      {"certificate", "certs", {"mirror", "-p", "3000", "app.localhost"}, "Failed to start mirror: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account account;
    // mirror needs a stored login; the login case must start without one, since writing the
    // credentials is what should fail.
    if (c.command[0] != "login") account.login();
    // Taken before the mount, so that the filler is the only difference expected afterwards.
    const auto before = files_under(account.app_dir());
    // Declared after account, so it is destroyed, and unmounted, before the account is.
    FullDisk disk(account.app_dir() / c.full);
    // GTEST_SKIP returns from the whole test, so the remaining cases are not tried either.
    if (!disk.mounted()) GTEST_SKIP() << "mount not permitted here: cannot make a full disk";
    const auto result = account.zelvane(c.command);
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    EXPECT_NE(result.err.find(c.err_start), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("No space left on device"), std::string::npos) << result.err;
    // Nothing new: no partial file, no temporary file left behind.
    auto expected = before;
    // For the certificate case this adds "certs/filler". Appending breaks the order files_under
    // returns, hence the second sort.
    expected.push_back((std::filesystem::path(c.full) / "filler").string());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_under(account.app_dir()), expected);
  }
}

TEST(FaultsBadInput, BrokenAccountRepliesFailClearlyAndWriteNothing) {
  test_support::TempHome scratch;
  const auto write_body = [&](const std::string& name, const std::string& bytes) {
    const auto path = scratch.root() / name;
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the path is handed to a server.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  };
  // A secret-looking value broken by bytes that are no UTF-8: the error must show neither.
  const std::string secret = "secret-0123456789";
  // 0xFF and 0xFE never occur in UTF-8, 0xC3 lacks its continuation byte, and ED A0 80 encodes a
  // surrogate, which UTF-8 forbids.
  const std::string bad_utf8 = "{\"access_token\":\"" + secret + "\xff\xfe\xc3\x28\",\"user_code\":\"\xed\xa0\x80\"}";
  // 200000 levels would exhaust the stack of a parser that recurses once per level.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // Well-formed JSON of a little over 17 MiB: only its size can be the reason for refusal. The
  // huge rows therefore expect the request's error, not an "Invalid ... response" one.
  const std::string huge = "{\"pad\":\"" + std::string(17 << 20, 'h') + "\"}";
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    std::string err_start;
  };
  const std::vector<Case> cases = {
      {"device invalid utf-8", "/auth/device/auth", bad_utf8, "Invalid device auth response: "},
      {"device deep nesting", "/auth/device/auth", deep, "Invalid device auth response: "},
      {"device huge body", "/auth/device/auth", huge, "Failed to initiate device auth: "},
      {"token invalid utf-8", "/auth/device/token", bad_utf8, "Invalid token response: "},
      {"token deep nesting", "/auth/device/token", deep, "Invalid token response: "},
      {"token huge body", "/auth/device/token", huge, "Polling error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = write_body("body", c.body);
    // The body is served with status 200, so zelvane has to reject it by content or size. The
    // token rows first pass through a normal device reply.
    Account account({"--auto-approve", "--fail-http-file", c.path + "=200:" + file});
    const auto result = account.zelvane({"login"});
    // A crash, such as a stack overflow on the deep body, would show up as a signal.
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 1) << result.err.substr(0, 300);
    EXPECT_NE(result.err.find(c.err_start), std::string::npos) << result.err.substr(0, 300);
    EXPECT_LT(result.err.size(), 1000u) << "the reply's body is echoed into the error";
    EXPECT_TRUE(valid_utf8(result.out + result.err)) << result.err;
    EXPECT_EQ((result.out + result.err).find(secret), std::string::npos) << result.err;
    EXPECT_EQ(files_under(account.app_dir()), std::vector<std::string>{});
  }
}

TEST(FaultsBadInput, CertificateThatDoesNotMatchTheKeyIsRefusedAndNotSaved) {
  // A well-formed certificate for someone else's key: the other server's CA certificate.
  Account other;
  // Logging in is what puts the ca.pem read below into the folder.
  other.login();
  const std::string foreign = test_support::slurp(other.app_dir() / "ca.pem");
  ASSERT_NE(foreign.find("BEGIN CERTIFICATE"), std::string::npos);
  test_support::TempHome scratch;
  const auto body = scratch.root() / "issue.json";
  std::ofstream(body) << nlohmann::json{{"clientCert", foreign}, {"caCert", foreign}}.dump();

  Account account({"--auto-approve", "--fail-http-file", "/certificates/issue=200:" + body.string()});
  account.login();
  // Taken after the login, so the credentials are in both lists and any key or certificate left by
  // the refused mirror would show.
  const auto before = files_under(account.app_dir());
  const auto result = account.zelvane({"mirror", "-p", "3000", "app.localhost"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "Failed to start mirror: Invalid certificate response: the certificate does not match the private key\n");
  EXPECT_EQ(files_under(account.app_dir()), before);
}
