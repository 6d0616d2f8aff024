// Loading a domain's certificate chain and PKCS#8 key from real PEM files.
#include "mtls_utils/load.hpp"
#include "cert_home.hpp"
#include "mtls_utils/storage.hpp"

namespace fs = std::filesystem;
using mtls_utils::error::Error;

namespace {

class LoadTest : public mtls_test::CertHomeTest {
 protected:
  fs::path domain_dir() const { return certs_dir() / "load.test"; }

  // The PKCS#8 DER of a key file, as the openssl tool decodes it.
  std::vector<unsigned char> pkcs8_der(const std::string& key_file) const {
    openssl({"pkcs8", "-topk8", "-nocrypt", "-in", key_file, "-outform", "DER", "-out", key_file + ".der"});
    const std::string der = test_support::slurp(root() / (key_file + ".der"));
    return {der.begin(), der.end()};
  }
};

TEST_F(LoadTest, CertificatesComeBackInFileOrderSkippingOtherBlocks) {
  const auto [one_pem, one_der] = make_certificate("one");
  const auto [two_pem, two_der] = make_certificate("two");
  const auto [three_pem, three_der] = make_certificate("three");
  const std::string key_pem = test_support::slurp(root() / "one.key");
  // A comment line, a key block in the middle and CRLF line endings on one block.
  std::string crlf_two;
  for (char c : two_pem) crlf_two += c == '\n' ? std::string("\r\n") : std::string(1, c);
  write(domain_dir() / "cert.pem", "Issued chain for load.test\n" + one_pem + key_pem + crlf_two + "\n" + three_pem);
  write(domain_dir() / "private.key", key_pem);
  const auto certs = mtls_utils::load_cert_for_domain("load.test");
  ASSERT_TRUE(certs) << certs.error().display();
  ASSERT_EQ(certs->size(), 3u);
  EXPECT_EQ((*certs)[0], one_der);
  EXPECT_EQ((*certs)[1], two_der);
  EXPECT_EQ((*certs)[2], three_der);
}

TEST_F(LoadTest, AFileWithoutCertificateBlocksGivesAnEmptyList) {
  write(domain_dir() / "cert.pem", "just a comment\n");
  const auto certs = mtls_utils::load_cert_for_domain("load.test");
  ASSERT_TRUE(certs) << certs.error().display();
  EXPECT_TRUE(certs->empty());
}

TEST_F(LoadTest, OnlyPkcs8PrivateKeyBlocksCount) {
  openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "first.key"});
  openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "second.key"});
  openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", "rsa.key"});
  const std::string first = test_support::slurp(root() / "first.key");
  const std::string second = test_support::slurp(root() / "second.key");
  const std::string pkcs1 = openssl({"pkey", "-in", "rsa.key", "-traditional"});
  const std::string sec1 = openssl({"pkey", "-in", "second.key", "-traditional"});
  ASSERT_TRUE(pkcs1.starts_with("-----BEGIN RSA PRIVATE KEY-----"));
  ASSERT_TRUE(sec1.starts_with("-----BEGIN EC PRIVATE KEY-----"));
  const auto [cert_pem, cert_der] = make_certificate("cert");
  struct Case {
    const char* name;
    std::string file;
    std::string key_file;  // empty: no key is found
  };
  const Case cases[] = {
      {"one key", first, "first.key"},
      {"first of two", first + second, "first.key"},
      {"after other labels", pkcs1 + sec1 + cert_pem + second, "second.key"},
      {"pkcs1 only", pkcs1, ""},
      {"sec1 only", sec1, ""},
      {"empty file", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(domain_dir() / "private.key", c.file);
    const auto key = mtls_utils::load_private_key_for_domain("load.test");
    if (!c.key_file.empty()) {
      ASSERT_TRUE(key) << key.error().display();
      EXPECT_EQ(*key, pkcs8_der(c.key_file));
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().kind(), Error::Kind::Other);
      EXPECT_EQ(key.error().display(), "An unexpected error occurred: No private key found for domain load.test");
    }
  }
}

TEST_F(LoadTest, UnreadableOrMalformedFilesAreIoErrors) {
  const auto [cert_pem, cert_der] = make_certificate("good");
  const std::string begin = "-----BEGIN CERTIFICATE-----\n";
  const std::string end = "-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string content;  // written to both files
    bool invalid_data;    // else: the OS error of reading
  };
  const Case cases[] = {
      {"never closed", cert_pem + begin + "AAAA\n", true},
      {"bad base64", begin + "A*AA\n" + end, true},
      {"truncated base64", begin + "AAAAA\n" + end, true},
      {"padding inside", begin + "AA==AAAA\n" + end, true},
      {"end with other label", begin + "AAAA\n-----END PRIVATE KEY-----\n", true},
      {"begin inside block", begin + "AAAA\n" + begin + "AAAA\n" + end, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(domain_dir() / "cert.pem", c.content);
    write(domain_dir() / "private.key", c.content);
    const auto certs = mtls_utils::load_cert_for_domain("load.test");
    const auto key = mtls_utils::load_private_key_for_domain("load.test");
    for (const Error& error : {certs.error(), key.error()}) {
      ASSERT_EQ(error.kind(), Error::Kind::Io);
      EXPECT_EQ(error.io_error().code, std::errc::invalid_argument) << error.display();
      EXPECT_TRUE(error.display().starts_with("I/O error: ")) << error.display();
    }
  }
  // Missing files are not-found errors.
  fs::remove_all(domain_dir());
  EXPECT_TRUE(mtls_utils::load_cert_for_domain("load.test").error().io_error().is_not_found());
  EXPECT_TRUE(mtls_utils::load_private_key_for_domain("load.test").error().io_error().is_not_found());
  // A folder where a file should be cannot be read.
  fs::create_directories(domain_dir() / "cert.pem");
  fs::create_directories(domain_dir() / "private.key");
  EXPECT_EQ(mtls_utils::load_cert_for_domain("load.test").error().io_error().code, std::errc::is_a_directory);
  EXPECT_EQ(mtls_utils::load_private_key_for_domain("load.test").error().io_error().code, std::errc::is_a_directory);
}

}  // namespace
