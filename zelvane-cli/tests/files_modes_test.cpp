// The modes of the application folder and everything zelvane writes in it,
// under the most permissive umask: no other local user may list the folders,
// swap the trust anchor or read a secret.
#include <sys/stat.h>

#include "account_fixture.hpp"

using namespace std::chrono_literals;

namespace {

// Sets the process umask for the scope; children started meanwhile inherit it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace

TEST(FilesModes, LoginAndMirrorWriteOwnerOnlyFoldersWhateverTheUmask) {
  zelvane_test::Account account;
  ScopedUmask permissive(0);
  account.login();
  test_support::Background mirror({test_support::zelvane_bin().string(), "mirror", "-p", "1", "app.localhost"},
                                  account.options());
  ASSERT_TRUE(mirror.wait_for_output("Saved client certificate", 30s)) << mirror.out() << mirror.err();

  const auto app = account.app_dir();
  const struct {
    std::filesystem::path path;
    mode_t mode;
  } expected[] = {
      {app, 0700},
      {app / "certs", 0700},
      {app / "certs" / "app.localhost", 0700},
      {app / "ca.pem", 0644},
      {app / "credentials.json", 0600},
      {app / "certs" / "app.localhost" / "cert.pem", 0644},
      {app / "certs" / "app.localhost" / "private.key", 0600},
  };
  for (const auto& file : expected) {
    SCOPED_TRACE(file.path.string());
    EXPECT_EQ(mode_of(file.path), file.mode);
  }
}
