// Whole-or-nothing writes on a real full disk and a real read-only folder
// (a small tmpfs; skipped where this process may not mount).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>

#include "test_support/temp_home.hpp"
#include "zelvane_core/files.hpp"

namespace {

// Names of the entries in `dir`, sorted.
std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(FilesFullDisk, FailedReplaceKeepsTheOldFileWholeAndLeavesNoTemporaryFile) {
  struct Case {
    std::string name;
    bool read_only;  // remount read-only; else fill the disk up
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"full disk", false, "No space left on device"},
      {"read-only folder", true, "Read-only file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = test_support::make_temp_dir("zelvane-fulldisk");
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
      std::filesystem::remove_all(dir);
      GTEST_SKIP() << "mount not permitted here: cannot make a full or read-only disk";
    }
    const auto file = dir / "credentials.json";
    const std::string old_text = "{\"old\":true}";
    ASSERT_TRUE(zelvane_core::files::write_file_atomic(file, old_text, 0600));
    if (c.read_only) {
      ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k"), 0);
    } else {
      std::ofstream filler(dir / "filler", std::ios::binary);
      const std::string block(4096, 'f');
      for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) filler.flush();
    }
    const auto listed = entries(dir);

    // Larger than what is left, so a partial write would show.
    const auto written = zelvane_core::files::write_file_atomic(file, std::string(32 * 1024, 'n'), 0600);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().text().find(c.error_part), std::string::npos) << written.error().text();
    EXPECT_EQ(test_support::slurp(file), old_text);
    EXPECT_EQ(entries(dir), listed);
    struct stat st {};
    ::stat(file.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ::umount2(dir.c_str(), MNT_DETACH);
    std::filesystem::remove_all(dir);
  }
}
