// The key and signing request, checked with the openssl tool and by
// re-parsing the request with OpenSSL rather than with the code that built it.
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "cert_home.hpp"
#include "mtls_utils/csr.hpp"

using mtls_utils::error::Error;

namespace {

constexpr const char* k_common_name = "Zoë 用户 42";
constexpr const char* k_domain = "app.example.test";

class CsrTest : public mtls_test::CertHomeTest {
 protected:
  static void SetUpTestSuite() {
    auto generated = mtls_utils::generate_csr(k_common_name, k_domain);
    ASSERT_TRUE(generated) << generated.error().display();
    key_pem_ = new std::string(generated->first);
    csr_pem_ = new std::string(generated->second);
  }
  static void TearDownTestSuite() {
    delete key_pem_;
    delete csr_pem_;
  }

  static X509_REQ* parse_request(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509_REQ* request = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return request;
  }

  static std::string* key_pem_;
  static std::string* csr_pem_;
};
std::string* CsrTest::key_pem_ = nullptr;
std::string* CsrTest::csr_pem_ = nullptr;

// Splits `text` after every "\n".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

TEST_F(CsrTest, PemFramingAndLineEndings) {
  const auto key_lines = lines_of(*key_pem_);
  ASSERT_GE(key_lines.size(), 3u);
  EXPECT_EQ(key_lines.front(), "-----BEGIN PRIVATE KEY-----\n");
  EXPECT_EQ(key_lines.back(), "-----END PRIVATE KEY-----\n");
  EXPECT_EQ(key_pem_->find('\r'), std::string::npos);

  const auto csr_lines = lines_of(*csr_pem_);
  ASSERT_GE(csr_lines.size(), 3u);
  EXPECT_EQ(csr_lines.front(), "-----BEGIN CERTIFICATE REQUEST-----\r\n");
  EXPECT_EQ(csr_lines.back(), "-----END CERTIFICATE REQUEST-----\r\n");
  for (size_t i = 0; i < csr_lines.size(); ++i) {
    const auto& line = csr_lines[i];
    ASSERT_TRUE(line.ends_with("\r\n")) << "line " << i;
    EXPECT_EQ(line.find('\r'), line.size() - 2) << "line " << i;
    // Body lines are 64 base64 characters, the last one possibly shorter.
    if (i > 0 && i + 2 < csr_lines.size()) {
      EXPECT_EQ(line.size(), 66u) << "line " << i;
    } else if (i + 2 == csr_lines.size()) {
      EXPECT_LE(line.size(), 66u);
    }
  }
}

TEST_F(CsrTest, OpensslToolVerifiesAndShowsTheRequestedExtensionsInOrder) {
  write(root() / "request.csr", *csr_pem_);
  test_support::RunOptions options;
  options.cwd = root();
  const auto result = test_support::run(
      {"openssl", "req", "-in", "request.csr", "-verify", "-text", "-noout", "-nameopt", "utf8,sep_comma_plus"},
      options);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE((result.out + result.err).find("verify OK"), std::string::npos) << result.err;
  const std::string& text = result.out;
  EXPECT_NE(text.find("Version: 1 (0x0)"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("Subject: CN=") + k_common_name + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);
  EXPECT_NE(text.find("Exponent: 65537 (0x10001)"), std::string::npos);
  EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
  const std::vector<std::string> in_order{
      "Requested Extensions:",
      "X509v3 Key Usage: critical",
      "Digital Signature, Key Encipherment\n",
      "X509v3 Subject Alternative Name: \n",
      std::string("DNS:") + k_domain + "\n",
      "X509v3 Extended Key Usage: \n",
      "TLS Web Client Authentication\n",
  };
  size_t at = 0;
  for (const auto& needle : in_order) {
    const size_t found = text.find(needle, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << needle << "\n" << text;
    at = found + needle.size();
  }
}

TEST_F(CsrTest, ReparsedRequestHasExactlyTheSpecifiedContent) {
  X509_REQ* request = parse_request(*csr_pem_);
  ASSERT_NE(request, nullptr);
  EVP_PKEY* public_key = X509_REQ_get0_pubkey(request);
  ASSERT_NE(public_key, nullptr);
  EXPECT_EQ(X509_REQ_verify(request, public_key), 1);
  EXPECT_EQ(X509_REQ_get_version(request), 0);
  EXPECT_EQ(X509_REQ_get_signature_nid(request), NID_sha256WithRSAEncryption);

  // Subject: one commonName, UTF8String, the bytes given.
  const X509_NAME* subject = X509_REQ_get_subject_name(request);
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
  const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(entry);
  EXPECT_EQ(ASN1_STRING_type(cn), V_ASN1_UTF8STRING);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)), ASN1_STRING_length(cn)),
            k_common_name);

  // Key: RSA 2048, e = 65537, the same key as the returned private key.
  EXPECT_TRUE(EVP_PKEY_is_a(public_key, "RSA"));
  EXPECT_EQ(EVP_PKEY_get_bits(public_key), 2048);
  BIGNUM* exponent = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(public_key, OSSL_PKEY_PARAM_RSA_E, &exponent), 1);
  EXPECT_EQ(BN_get_word(exponent), 65537u);
  BN_free(exponent);
  BIO* key_bio = BIO_new_mem_buf(key_pem_->data(), static_cast<int>(key_pem_->size()));
  EVP_PKEY* private_key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  ASSERT_NE(private_key, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(private_key, public_key), 1);
  EVP_PKEY_free(private_key);

  // One attribute, the extension request, with exactly three extensions in order.
  ASSERT_EQ(X509_REQ_get_attr_count(request), 1);
  EXPECT_EQ(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(X509_REQ_get_attr(request, 0))), NID_ext_req);
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
  ASSERT_EQ(sk_X509_EXTENSION_num(extensions), 3);
  const int expected_nids[] = {NID_key_usage, NID_subject_alt_name, NID_ext_key_usage};
  const int expected_critical[] = {1, 0, 0};
  for (int i = 0; i < 3; ++i) {
    X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions, i);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(extension)), expected_nids[i]) << i;
    EXPECT_EQ(X509_EXTENSION_get_critical(extension), expected_critical[i]) << i;
  }
  auto* usage = static_cast<ASN1_BIT_STRING*>(X509V3_EXT_d2i(sk_X509_EXTENSION_value(extensions, 0)));
  ASSERT_NE(usage, nullptr);
  for (int bit = 0; bit < 9; ++bit) {
    EXPECT_EQ(ASN1_BIT_STRING_get_bit(usage, bit), bit == 0 || bit == 2 ? 1 : 0) << "key usage bit " << bit;
  }
  ASN1_BIT_STRING_free(usage);
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(sk_X509_EXTENSION_value(extensions, 1)));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  int type = 0;
  auto* dns = static_cast<ASN1_IA5STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, 0), &type));
  EXPECT_EQ(type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)), ASN1_STRING_length(dns)), k_domain);
  GENERAL_NAMES_free(names);
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509V3_EXT_d2i(sk_X509_EXTENSION_value(extensions, 2)));
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 1);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_client_auth);
  EXTENDED_KEY_USAGE_free(eku);
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);

  // A changed byte in the signed part breaks the signature.
  unsigned char* der = nullptr;
  const int size = i2d_X509_REQ(request, &der);
  ASSERT_GT(size, 100);
  der[size / 3] ^= 0x01;
  const unsigned char* read = der;
  X509_REQ* tampered = d2i_X509_REQ(nullptr, &read, size);
  if (tampered != nullptr) {
    EXPECT_NE(X509_REQ_verify(tampered, X509_REQ_get0_pubkey(tampered)), 1);
    X509_REQ_free(tampered);
  }
  OPENSSL_free(der);
  X509_REQ_free(request);
}

TEST_F(CsrTest, EveryCallMakesANewKey) {
  const auto again = mtls_utils::generate_csr(k_common_name, k_domain);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_NE(again->first, *key_pem_);
  EXPECT_NE(again->second, *csr_pem_);
}

TEST_F(CsrTest, UnusualButAsciiInputsAreAccepted) {
  // No syntax check is made on the domain beyond 7-bit ASCII; the CN may be empty.
  for (const auto& [common_name, domain] : std::vector<std::pair<std::string, std::string>>{
           {"", "*.wildcard.test"}, {std::string(200, 'x'), "UPPER.case.Test"}}) {
    SCOPED_TRACE(domain);
    const auto generated = mtls_utils::generate_csr(common_name, domain);
    ASSERT_TRUE(generated) << generated.error().display();
    X509_REQ* request = parse_request(generated->second);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(X509_REQ_verify(request, X509_REQ_get0_pubkey(request)), 1);
    X509_REQ_free(request);
  }
}

TEST(CsrInput, NonAsciiDomainOrBrokenCommonNameFailsWithItsOwnText) {
  struct Case {
    std::string common_name;
    std::string domain;
    std::string prefix;
  };
  const Case cases[] = {
      {"user", "bücher.example", "An unexpected error occurred: Invalid domain for SAN: "},
      {"user", "app.example\x80", "An unexpected error occurred: Invalid domain for SAN: "},
      {"bad \xc3\x28 utf8", "app.example", "An unexpected error occurred: Invalid common name: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    const auto generated = mtls_utils::generate_csr(c.common_name, c.domain);
    ASSERT_FALSE(generated);
    EXPECT_EQ(generated.error().kind(), Error::Kind::Other);
    EXPECT_TRUE(generated.error().display().starts_with(c.prefix)) << generated.error().display();
  }
}

}  // namespace
