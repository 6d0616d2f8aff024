// Whole-file writes: content, mode, and the old file kept on failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support/temp_home.hpp"
#include "zelvane_core/files.hpp"

namespace fs = std::filesystem;
using namespace zelvane_core::files;

// Checks that write_file_atomic() replaces content, sets the mode and keeps the old file when it
// fails, and that read_file() reports a missing file as such. The write tests work in a temporary
// folder of their own.
TEST(Files, AtomicWriteReplacesContentAndSetsMode) {
  const auto dir = test_support::make_temp_dir("files");
  const auto path = dir / "secret.json";
  ASSERT_TRUE(write_file_atomic(path, "first", 0600));
  ASSERT_TRUE(write_file_atomic(path, "second", 0600));
  EXPECT_EQ(*read_file(path), "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // no temporary left behind
  fs::remove_all(dir);
}

TEST(Files, FailedWriteLeavesOldFileIntact) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  const auto dir = test_support::make_temp_dir("files");
  const auto path = dir / "keep.txt";
  ASSERT_TRUE(write_file_atomic(path, "old"));
  // Without write permission on the folder no entry can be created or renamed in it. The file
  // itself stays writable, so a plain overwrite in place would succeed and show up here.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  auto result = write_file_atomic(path, "new");
  // Restored before the assertions, so that the folder can be removed again.
  fs::permissions(dir, fs::perms::owner_all);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, std::errc::permission_denied);
  EXPECT_EQ(*read_file(path), "old");
  fs::remove_all(dir);
}

TEST(Files, ReadMissingFileIsNotFound) {
  auto result = read_file("/nonexistent/zelvane/file");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_not_found());
}
