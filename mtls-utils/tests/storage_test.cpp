// Paths, existence checks and saving of a domain's key and certificate.
#include <sys/stat.h>

#include "cert_home.hpp"
#include "mtls_utils/load.hpp"
#include "mtls_utils/storage.hpp"

namespace fs = std::filesystem;
using mtls_utils::error::Error;

namespace {

class StorageTest : public mtls_test::CertHomeTest {};

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Restores the process umask when the test ends.
struct UmaskScope {
  explicit UmaskScope(mode_t mask) : old(::umask(mask)) {}
  ~UmaskScope() { ::umask(old); }
  mode_t old;
};

TEST_F(StorageTest, PathsFollowTheApplicationFolderLayout) {
  EXPECT_EQ(mtls_utils::get_app_dir().value(), home_.config_dir() / "zelvane");
  EXPECT_EQ(mtls_utils::get_ca_cert_path().value(), home_.config_dir() / "zelvane" / "ca.pem");
  // The domain is used as-is: no case change, no escaping.
  EXPECT_EQ(mtls_utils::get_cert_dir("App.Example.test").value(),
            home_.config_dir() / "zelvane" / "certs" / "App.Example.test");
  EXPECT_EQ(mtls_utils::get_cert_dir("..x").value(), certs_dir() / "..x");
  // Nothing is created by computing paths.
  EXPECT_FALSE(fs::exists(app_dir()));
}

TEST_F(StorageTest, ConfigFolderFallsBackToHomeWithoutXdg) {
  zelvane_core::env::unset("XDG_CONFIG_HOME");
  EXPECT_EQ(mtls_utils::get_cert_dir("a.test").value(), home_.home() / ".config" / "zelvane" / "certs" / "a.test");
}

TEST_F(StorageTest, DomainsThatAreNotOneFolderNameAreRefusedEverywhere) {
  // A file a traversal domain would reach if it were used as a path.
  write(app_dir() / "escape" / "cert.pem", "outside");
  write(app_dir() / "escape" / "private.key", "outside");
  write(app_dir() / "cert.pem", "outside");
  write(app_dir() / "private.key", "outside");
  const auto before = files_below_root();
  const std::string nul_domain("a\0b", 3);
  for (const std::string& domain : {std::string(), std::string("."), std::string(".."), std::string("../escape"),
                                    std::string("a/b"), std::string("/abs"), std::string("a\\b"), nul_domain}) {
    SCOPED_TRACE(domain);
    const auto dir = mtls_utils::get_cert_dir(domain);
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().kind(), Error::Kind::Other);
    EXPECT_FALSE(mtls_utils::certs_exist_for_domain(domain));
    const auto saved = mtls_utils::save_mtls_files(domain, "KEY", "CERT");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), Error::Kind::Other);
    EXPECT_EQ(mtls_utils::load_cert_for_domain(domain).error().kind(), Error::Kind::Other);
    EXPECT_EQ(mtls_utils::load_private_key_for_domain(domain).error().kind(), Error::Kind::Other);
  }
  EXPECT_EQ(files_below_root(), before);
  EXPECT_EQ(test_support::slurp(app_dir() / "escape" / "cert.pem"), "outside");
}

TEST_F(StorageTest, CertsExistOnlyWhenBothFilesExist) {
  struct Case {
    const char* name;
    bool cert;
    bool key;
    bool expected;
  };
  const Case cases[] = {
      {"none.test", false, false, false},
      {"cert-only.test", true, false, false},
      {"key-only.test", false, true, false},
      {"both.test", true, true, true},  // contents need not be PEM
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(certs_dir() / c.name);
    if (c.cert) write(certs_dir() / c.name / "cert.pem", "not pem");
    if (c.key) write(certs_dir() / c.name / "private.key", "");
    EXPECT_EQ(mtls_utils::certs_exist_for_domain(c.name), c.expected);
  }
  // Symbolic links are followed: a dangling one does not count.
  write(certs_dir() / "link.test" / "private.key", "k");
  fs::create_symlink(root() / "missing", certs_dir() / "link.test" / "cert.pem");
  EXPECT_FALSE(mtls_utils::certs_exist_for_domain("link.test"));
  write(root() / "missing", "now present");
  EXPECT_TRUE(mtls_utils::certs_exist_for_domain("link.test"));
}

TEST_F(StorageTest, SaveCreatesFoldersAndWritesBothFilesExactly) {
  const UmaskScope umask(0);  // so the modes seen are the ones the files were created with
  const std::string key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  // Written byte for byte: CRLF endings, a NUL and a non-UTF-8 byte survive.
  const std::string cert = std::string("-----BEGIN CERTIFICATE-----\r\nAAAA\r\n-----END CERTIFICATE-----\r\n") +
                           std::string(1, '\0') + "\xff tail";
  ASSERT_TRUE(mtls_utils::save_mtls_files("app.example.test", key, cert));
  const auto dir = certs_dir() / "app.example.test";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cert.pem", "private.key"}));
  EXPECT_EQ(test_support::slurp(dir / "private.key"), key);
  EXPECT_EQ(test_support::slurp(dir / "cert.pem"), cert);
  EXPECT_EQ(mode_of(dir / "private.key"), 0600u);
  EXPECT_EQ(mode_of(dir / "cert.pem"), 0644u);  // exact modes: never writable by others
  EXPECT_TRUE(mtls_utils::certs_exist_for_domain("app.example.test"));
}

TEST_F(StorageTest, SaveAgainReplacesBothFilesWhole) {
  const UmaskScope umask(022);
  const auto dir = certs_dir() / "again.test";
  // An older key file with a wide mode is replaced by an owner-only one.
  write(dir / "private.key", std::string(5000, 'k'));
  fs::permissions(dir / "private.key", fs::perms(0644));
  write(dir / "cert.pem", std::string(5000, 'c'));
  ASSERT_TRUE(mtls_utils::save_mtls_files("again.test", "new key", "new cert"));
  EXPECT_EQ(test_support::slurp(dir / "private.key"), "new key");
  EXPECT_EQ(test_support::slurp(dir / "cert.pem"), "new cert");
  EXPECT_EQ(mode_of(dir / "private.key"), 0600u);
  EXPECT_EQ(mode_of(dir / "cert.pem"), 0644u);
}

TEST_F(StorageTest, FailedSaveReportsIoAndLeavesFilesAsTheyWere) {
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& certs);
  };
  const Case cases[] = {
      // The certs folder cannot be created: a regular file stands in its place.
      {"certs-is-a-file", [](const fs::path& certs) { write(certs, "a file"); }},
      // The domain folder is a file.
      {"domain-is-a-file", [](const fs::path& certs) { write(certs / "d.test", "a file"); }},
      // private.key cannot be replaced (a non-empty folder of that name).
      {"key-is-a-folder", [](const fs::path& certs) { write(certs / "d.test" / "private.key" / "x", "x"); }},
      // cert.pem cannot be replaced: the old key must come back.
      {"cert-is-a-folder",
       [](const fs::path& certs) {
         write(certs / "d.test" / "private.key", "old key");
         write(certs / "d.test" / "cert.pem" / "x", "x");
       }},
      // cert.pem cannot be replaced and there was no key before: none is left.
      {"cert-is-a-folder-no-old-key", [](const fs::path& certs) { write(certs / "d.test" / "cert.pem" / "x", "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app_dir());
    c.prepare(certs_dir());
    std::vector<std::pair<std::string, std::string>> before;
    for (const auto& file : files_below_root()) before.emplace_back(file, test_support::slurp(root() / file));
    const auto saved = mtls_utils::save_mtls_files("d.test", "new key", "new cert");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), Error::Kind::Io);
    EXPECT_TRUE(saved.error().display().starts_with("I/O error: ")) << saved.error().display();
    std::vector<std::pair<std::string, std::string>> after;
    for (const auto& file : files_below_root()) after.emplace_back(file, test_support::slurp(root() / file));
    EXPECT_EQ(after, before);
  }
}

}  // namespace
