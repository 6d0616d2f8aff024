// Installing a downloaded executable: checks before the rename, and the old
// file left exactly as it was whenever anything fails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "test_support/temp_home.hpp"
#include "update/install.hpp"

namespace fs = std::filesystem;
namespace update = zelvane_cli::update;

namespace {

// Drives a staged replacement of an executable from creation to rename. A test creates a stage for
// the target, writes the new bytes in pieces, verifies size and digest, and only then installs.
// The fixture gives each test its own folder holding one file, "old program" with mode 0750, so
// the outcome can be read from the target's content and the number of folder entries. Failures are
// told apart by error kind: Update for a failed check, Io for a folder that cannot take the file.
class StagedInstall : public ::testing::Test {
 protected:
  StagedInstall() : dir_(test_support::make_temp_dir("install")), target_(dir_ / "zelvane") {
    std::ofstream(target_, std::ios::binary) << "old program";
    fs::permissions(target_, fs::perms(0750));
  }
  ~StagedInstall() override {
    // One test takes write permission from the folder. Without this the entries could not be
    // unlinked, and remove_all would throw out of a destructor.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }

  // Counts what is in the folder: 1 means only the target, and a leftover temporary file would
  // make it 2.
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  // Declared before target_, whose initialiser reads it.
  fs::path dir_;
  fs::path target_;
};

// A well-formed digest of other bytes.
constexpr const char* k_other_digest = "sha256:0e3d0b7ac1f8d7b1c1a2c7cef0a8b9a42e8cbc09b8d6c9a3f2e9a7b6b8c7d6e5";

}  // namespace

TEST_F(StagedInstall, ReplacesTheTargetWithRunBitsInOneStep) {
  auto staged = update::StagedExecutable::create(target_);
  ASSERT_TRUE(staged);
  // The temporary file must share the target's folder, because a rename replaces a file in one
  // step only within one file system.
  EXPECT_EQ(staged->temp_path().parent_path(), dir_);
  ASSERT_TRUE(staged->write("new ", 4));
  ASSERT_TRUE(staged->write("program", 7));
  EXPECT_EQ(test_support::slurp(target_), "old program");  // untouched until install
  // 4 + 7 bytes were written, so 11 matches. Without a digest, the size alone decides.
  ASSERT_TRUE(staged->verify(11, std::nullopt));
  ASSERT_TRUE(staged->install());
  EXPECT_EQ(test_support::slurp(target_), "new program");
  struct stat st {};
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(StagedInstall, FailedChecksLeaveTheOldProgramAndNoTemporaryFile) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> size;
    std::optional<std::string> digest;
  };
  // Each case writes the same 11 bytes. The first two expect 12 and 10; the digest cases give the
  // right size, so only the digest can fail them.
  const Case cases[] = {
      {"short download", 12, std::nullopt},
      {"long download", 10, std::nullopt},
      {"digest mismatch", 11, std::string(k_other_digest)},
      {"malformed digest", 11, std::string("sha256:zz")},
  };
  for (const auto& c : cases) {
    {
      auto staged = update::StagedExecutable::create(target_);
      ASSERT_TRUE(staged) << c.name;
      ASSERT_TRUE(staged->write("new program", 11));
      const auto verified = staged->verify(c.size, c.digest);
      ASSERT_FALSE(verified) << c.name;
      EXPECT_EQ(verified.error().kind, update::UpdateError::Kind::Update) << c.name;
    }
    // The inner block has ended the stage's life by now, so the count below also shows that an
    // uninstalled stage removes its temporary file.
    EXPECT_EQ(test_support::slurp(target_), "old program") << c.name;
    EXPECT_EQ(entries(), 1u) << c.name;
  }
}

TEST_F(StagedInstall, MatchingDigestPasses) {
  auto staged = update::StagedExecutable::create(target_);
  ASSERT_TRUE(staged);
  ASSERT_TRUE(staged->write("abc", 3));
  // The SHA-256 test vector of "abc", upper case as some publishers write it.
  EXPECT_TRUE(staged->verify(3, "sha256:BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
}

TEST_F(StagedInstall, FolderThatCannotTakeTheNewFileFailsBeforeAnythingChanges) {
  const auto missing = update::StagedExecutable::create(dir_ / "gone" / "zelvane");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, update::UpdateError::Kind::Io);
  EXPECT_NE(missing.error().text.find("No such file or directory"), std::string::npos) << missing.error().text;

  // Placed after the missing-folder checks, so those still run for root.
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  // Without write permission no entry can be added, while read and execute still let the target be
  // read below.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  const auto staged = update::StagedExecutable::create(target_);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().kind, update::UpdateError::Kind::Io);
  EXPECT_NE(staged.error().text.find("Permission denied"), std::string::npos) << staged.error().text;
  EXPECT_EQ(test_support::slurp(target_), "old program");
}

TEST(CurrentExe, IsThisTestProgram) {
  const auto path = update::current_exe_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->is_absolute());
  // Tied to the file name of the test binary; renaming that binary means changing this.
  EXPECT_EQ(path->filename(), "zelvane_cli_tests");
}
