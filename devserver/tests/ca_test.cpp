// The devserver CA: persistence, client certificates from real CSRs checked
// with OpenSSL's chain verification, refusals, and the server identity.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "devserver/ca.hpp"
#include "mtls_utils/csr.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_home.hpp"
#include "x509_checks.hpp"

namespace fs = std::filesystem;

namespace {

using x509_checks::parse_cert;
using x509_checks::verify;

constexpr const char* k_domain = "app.example.test";

EVP_PKEY* parse_key(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

class CaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = devserver::Ca::load_or_create(dir_ / "data" / "ca");
    ASSERT_TRUE(ca) << ca.error();
    ca_ = *ca;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_ = test_support::make_temp_dir("ca");
  std::shared_ptr<devserver::Ca> ca_;
};

TEST_F(CaTest, CaIsCreatedOnceAndLoadedAfterwards) {
  const auto ca_dir = dir_ / "data" / "ca";
  struct stat st {};
  ASSERT_EQ(::stat((ca_dir / "ca.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test_support::slurp(ca_dir / "ca.pem"), ca_->cert_pem());
  const std::string key_before = test_support::slurp(ca_dir / "ca.key");

  auto again = devserver::Ca::load_or_create(ca_dir);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)->cert_pem(), ca_->cert_pem());
  EXPECT_EQ(test_support::slurp(ca_dir / "ca.key"), key_before);

  // The openssl tool sees a self-signed CA with the expected constraints.
  test_support::RunOptions options;
  options.cwd = ca_dir;
  const auto shown = test_support::run({"openssl", "x509", "-in", "ca.pem", "-noout", "-text"}, options);
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_NE(shown.out.find("X509v3 Basic Constraints: critical\n                CA:TRUE"), std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("Certificate Sign, CRL Sign"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("X509v3 Subject Key Identifier"), std::string::npos) << shown.out;
  const auto self = test_support::run({"openssl", "verify", "-CAfile", "ca.pem", "ca.pem"}, options);
  EXPECT_EQ(self.exit_code, 0) << self.out << self.err;

  // A certificate issued by the first instance verifies against the reloaded one.
  const auto csr = mtls_utils::generate_csr("user-1", k_domain);
  ASSERT_TRUE(csr);
  const auto leaf = (*again)->sign_client_csr(csr->second, k_domain);
  ASSERT_TRUE(leaf) << leaf.error();
  EXPECT_EQ(verify(*leaf, ca_->cert_pem(), X509_PURPOSE_SSL_CLIENT), X509_V_OK);
}

TEST_F(CaTest, ClientCertificateFromARealCsrVerifiesForClientUseOnly) {
  const auto csr = mtls_utils::generate_csr("user-ü-1", k_domain);
  ASSERT_TRUE(csr) << csr.error().display();
  const auto leaf_pem = ca_->sign_client_csr(csr->second, k_domain);
  ASSERT_TRUE(leaf_pem) << leaf_pem.error();
  EXPECT_EQ(verify(*leaf_pem, ca_->cert_pem(), X509_PURPOSE_SSL_CLIENT), X509_V_OK);
  EXPECT_NE(verify(*leaf_pem, ca_->cert_pem(), X509_PURPOSE_SSL_SERVER), X509_V_OK);

  X509* leaf = parse_cert(*leaf_pem);
  ASSERT_NE(leaf, nullptr);
  EVP_PKEY* key = parse_key(csr->first);
  EXPECT_EQ(X509_check_private_key(leaf, key), 1);
  EVP_PKEY_free(key);
  EXPECT_EQ(X509_check_host(leaf, k_domain, 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_host(leaf, "other.example.test", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_get_extended_key_usage(leaf), static_cast<uint32_t>(XKU_SSL_CLIENT));
  EXPECT_EQ(X509_get_key_usage(leaf), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_NE(X509_get0_authority_key_id(leaf), nullptr);
  char common_name[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_commonName, common_name, sizeof common_name);
  EXPECT_STREQ(common_name, "user-ü-1");
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(leaf)), 1);

  // Serial numbers differ between two certificates for the same request.
  const auto second_pem = ca_->sign_client_csr(csr->second, k_domain);
  ASSERT_TRUE(second_pem);
  X509* second = parse_cert(*second_pem);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(leaf), X509_get0_serialNumber(second)), 0);
  X509_free(second);
  X509_free(leaf);

  // A certificate from another CA does not verify against this one.
  auto other = devserver::Ca::load_or_create(dir_ / "other");
  ASSERT_TRUE(other);
  EXPECT_NE(verify(*leaf_pem, (*other)->cert_pem(), X509_PURPOSE_SSL_CLIENT), X509_V_OK);
}

TEST_F(CaTest, NegativeLifetimeGivesAnExpiredCertificate) {
  const auto csr = mtls_utils::generate_csr("user-1", k_domain);
  ASSERT_TRUE(csr);
  const auto leaf = ca_->sign_client_csr(csr->second, k_domain, -60);
  ASSERT_TRUE(leaf) << leaf.error();
  EXPECT_EQ(verify(*leaf, ca_->cert_pem(), X509_PURPOSE_SSL_CLIENT), X509_V_ERR_CERT_HAS_EXPIRED);
}

TEST_F(CaTest, RequestsNotExactlyForTheDomainAreRefused) {
  const auto ours = mtls_utils::generate_csr("user-1", k_domain);
  ASSERT_TRUE(ours);
  // Requests made with the openssl tool, with other name sets.
  test_support::RunOptions options;
  options.cwd = dir_;
  auto openssl_csr = [&](const std::string& name, const std::vector<std::string>& extra) {
    std::vector<std::string> argv{
        "openssl", "req",     "-new",        "-newkey", "ec",          "-pkeyopt", "ec_paramgen_curve:P-256",
        "-nodes",  "-keyout", name + ".key", "-out",    name + ".csr", "-subj",    "/CN=user-1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const auto result = test_support::run(argv, options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return test_support::slurp(dir_ / (name + ".csr"));
  };
  std::string tampered = ours->second;
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string csr;
    std::string domain;
  };
  const Case cases[] = {
      {"another domain", ours->second, "other.example.test"},
      {"extra name",
       openssl_csr("extra", {"-addext", std::string("subjectAltName=DNS:") + k_domain + ",DNS:evil.test"}), k_domain},
      {"ip instead of dns", openssl_csr("ip", {"-addext", "subjectAltName=IP:127.0.0.1"}), "127.0.0.1"},
      {"no names", openssl_csr("none", {}), k_domain},
      {"bad signature", tampered, k_domain},
      {"not a csr", "hello", k_domain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto leaf = ca_->sign_client_csr(c.csr, c.domain);
    ASSERT_FALSE(leaf);
    EXPECT_FALSE(leaf.error().empty());
  }
  // The same tool-made request passes once it names just the domain.
  EXPECT_TRUE(
      ca_->sign_client_csr(openssl_csr("good", {"-addext", std::string("subjectAltName=DNS:") + k_domain}), k_domain));
}

TEST_F(CaTest, ServerIdentityVerifiesForItsNames) {
  const auto identity = ca_->issue_server_identity({"tunnel.example.test", "127.0.0.5", "::1"});
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(verify(identity->cert_pem, ca_->cert_pem(), X509_PURPOSE_SSL_SERVER), X509_V_OK);
  EXPECT_NE(verify(identity->cert_pem, ca_->cert_pem(), X509_PURPOSE_SSL_CLIENT), X509_V_OK);
  X509* cert = parse_cert(identity->cert_pem);
  ASSERT_NE(cert, nullptr);
  EVP_PKEY* key = parse_key(identity->key_pem);
  EXPECT_EQ(X509_check_private_key(cert, key), 1);
  EVP_PKEY_free(key);
  EXPECT_TRUE(identity->key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(X509_check_host(cert, "tunnel.example.test", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.5", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(cert, "::1", 0), 1);
  EXPECT_NE(X509_check_host(cert, "other.example.test", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_ip_asc(cert, "127.0.0.6", 0), 1);
  X509_free(cert);
  EXPECT_FALSE(ca_->issue_server_identity({}));
}

TEST(CaLoad, BrokenOrIncompleteFoldersGiveReadableErrors) {
  const fs::path dir = test_support::make_temp_dir("ca-broken");
  auto write = [](const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  };
  auto good = devserver::Ca::load_or_create(dir / "good");
  auto other = devserver::Ca::load_or_create(dir / "other");
  ASSERT_TRUE(good && other);
  write(dir / "blocker", "a file");
  write(dir / "cert-only" / "ca.pem", (*good)->cert_pem());
  write(dir / "garbage" / "ca.pem", "garbage");
  write(dir / "garbage" / "ca.key", "garbage");
  write(dir / "mismatch" / "ca.pem", (*good)->cert_pem());
  write(dir / "mismatch" / "ca.key", test_support::slurp(dir / "other" / "ca.key"));
  for (const auto* name : {"blocker/ca", "cert-only", "garbage", "mismatch"}) {
    SCOPED_TRACE(name);
    const auto before = test_support::slurp(dir / name / "ca.pem");
    const auto ca = devserver::Ca::load_or_create(dir / name);
    ASSERT_FALSE(ca);
    EXPECT_TRUE(ca.error().starts_with("CA: ")) << ca.error();
    EXPECT_EQ(test_support::slurp(dir / name / "ca.pem"), before);  // nothing replaced
  }
  EXPECT_FALSE(fs::exists(dir / "cert-only" / "ca.key"));
  fs::remove_all(dir);
}

}  // namespace
