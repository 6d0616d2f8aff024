// Key pair and signing request generation with OpenSSL (EVP, X509_REQ).
#include "mtls_utils/csr.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <array>

#include "mtls_utils/pem.hpp"
#include "zelvane_core/expected.hpp"
#include "zelvane_core/files.hpp"
#include "zelvane_core/openssl.hpp"
#include "zelvane_core/utf8.hpp"

namespace mtls_utils::csr {
using error::Error;
using namespace zelvane_core::openssl;

namespace {

// Builds a client certificate request in steps run by generate_csr: a new RSA key is made, written
// out as PEM text and read back from that text, and the key read back signs the request. The
// caller therefore receives exactly the key text that the request was signed with. A failing step
// ends the run with a message naming its stage. OpenSSL objects sit in owning handles, except
// briefly while ownership passes from one to another.
constexpr int k_rsa_bits = 2048;
constexpr unsigned long k_rsa_exponent = 65537;
constexpr std::string_view k_csr_label = "CERTIFICATE REQUEST";

std::unexpected<Error> fail(std::string_view prefix) {
  return std::unexpected(Error::other(std::string(prefix) + error_queue_text()));
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    // Where char is signed, the cast is what makes the test work: the byte 0xC3, which starts a
    // UTF-8 "é", would otherwise be -61 and pass as ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::expected<PkeyPtr, Error> generate_rsa_key() {
  constexpr std::string_view prefix = "RSA key generation failed: ";
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) return fail(prefix);
  BignumPtr exponent(BN_new());
  // The EVP calls can fail with negative values as well as 0, hence <= 0. The set1 call copies the
  // exponent, so the handle still frees its own.
  if (!exponent || BN_set_word(exponent.get(), k_rsa_exponent) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), k_rsa_bits) <= 0 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) <= 0) {
    return fail(prefix);
  }
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &key) <= 0) return fail(prefix);
  return PkeyPtr(key);
}

// PKCS#8 PEM with LF endings, produced in OpenSSL's secure heap, which is
// cleared when the BIO is freed.
std::expected<std::string, Error> encode_private_key(EVP_PKEY* key) {
  constexpr std::string_view prefix = "PEM encoding failed: ";
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(prefix);
  }
  char* data = nullptr;
  // This yields a pointer into the BIO's own buffer, so the text has to be copied out before the
  // buffer is cleansed or freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  if (size <= 0 || data == nullptr) return fail(prefix);
  std::string text(data, static_cast<size_t>(size));
  OPENSSL_cleanse(data, static_cast<size_t>(size));
  return text;
}

// Reads the key back from its PEM text, as the request's signing key.
std::expected<PkeyPtr, Error> import_signing_key(const std::string& key_pem) {
  constexpr std::string_view prefix = "CSR builder failed to import the private key: ";
  // The BIO reads key_pem in place without copying it, so the string must outlive the BIO.
  BioPtr bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  if (!bio) return fail(prefix);
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return fail(prefix);
  if (EVP_PKEY_is_a(key.get(), "RSA") != 1) {
    return std::unexpected(Error::other(std::string(prefix) + "the key is not an RSA key"));
  }
  return key;
}

// The three requested extensions, in order: keyUsage, subjectAltName, extKeyUsage.
bool push_extensions(STACK_OF(X509_EXTENSION) * extensions, std::string_view domain) {
  // Bit 0 is the top bit of the first byte, so bits 0 and 2 give 0x80 | 0x20 = 0xA0.
  BitStringPtr usage(ASN1_BIT_STRING_new());
  if (!usage || ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) != 1 ||  // digitalSignature
      ASN1_BIT_STRING_set_bit(usage.get(), 2, 1) != 1) {            // keyEncipherment
    return false;
  }
  GeneralNamesPtr names(GENERAL_NAMES_new());
  // Both stay raw until handed over: ia5 to dns, then dns to names. The failure branches free what
  // has not been handed over yet; the free functions accept null.
  GENERAL_NAME* dns = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  if (!names || dns == nullptr || ia5 == nullptr ||
      ASN1_STRING_set(ia5, domain.data(), static_cast<int>(domain.size())) != 1) {
    GENERAL_NAME_free(dns);
    ASN1_IA5STRING_free(ia5);
    return false;
  }
  GENERAL_NAME_set0_value(dns, GEN_DNS, ia5);
  if (sk_GENERAL_NAME_push(names.get(), dns) <= 0) {
    GENERAL_NAME_free(dns);
    return false;
  }
  EkuPtr eku(sk_ASN1_OBJECT_new_null());
  if (!eku || sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_client_auth)) <= 0) return false;

  std::array<ExtPtr, 3> made{
      ExtPtr(X509V3_EXT_i2d(NID_key_usage, 1, usage.get())),
      ExtPtr(X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get())),
      ExtPtr(X509V3_EXT_i2d(NID_ext_key_usage, 0, eku.get())),
  };
  for (auto& extension : made) {
    // A failed push leaves the extension with its handle, so the release comes only after success;
    // releasing earlier would leak it.
    if (!extension || sk_X509_EXTENSION_push(extensions, extension.get()) <= 0) return false;
    (void)extension.release();  // now owned by the stack
  }
  return true;
}

std::expected<std::string, Error> build_csr(EVP_PKEY* key, std::string_view common_name, std::string_view domain) {
  constexpr std::string_view prefix = "CSR generation error: ";
  ReqPtr request(X509_REQ_new());
  NamePtr subject(X509_NAME_new());
  // V_ASN1_UTF8STRING stores the name bytes as given, unchecked, which is why generate_csr tests
  // the encoding first. The -1 appends the entry and the 0 starts a new RDN for it.
  if (!request || !subject || X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1 ||
      X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1 ||
      X509_REQ_set_subject_name(request.get(), subject.get()) != 1 || X509_REQ_set_pubkey(request.get(), key) != 1) {
    return fail(prefix);
  }
  STACK_OF(X509_EXTENSION)* extensions = sk_X509_EXTENSION_new_null();
  const bool added = extensions != nullptr && push_extensions(extensions, domain) &&
                     X509_REQ_add_extensions(request.get(), extensions) == 1;
  // The request holds its own encoding of the extensions by now, so the stack is freed on success
  // and failure alike. Signing follows because the signature covers them.
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  if (!added || X509_REQ_sign(request.get(), key, EVP_sha256()) <= 0) return fail(prefix);

  // The first call only measures. The second writes through out and moves it forward, so a
  // separate pointer is passed and der keeps its start.
  const int size = i2d_X509_REQ(request.get(), nullptr);
  if (size <= 0) return fail(prefix);
  pem::Der der(static_cast<size_t>(size));
  unsigned char* out = der.data();
  if (i2d_X509_REQ(request.get(), &out) != size) return fail(prefix);
  return pem::encode_pem(k_csr_label, der, pem::LineEnding::crlf);
}

}  // namespace

std::expected<std::pair<std::string, std::string>, Error> generate_csr(std::string_view common_name,
                                                                       std::string_view domain) {
  if (!is_ascii(domain)) {
    return std::unexpected(
        Error::other("Invalid domain for SAN: invalid IA5 string (not 7-bit ASCII): \"" + std::string(domain) + "\""));
  }
  if (!zelvane_core::utf8::is_valid(common_name)) {
    return std::unexpected(Error::other("Invalid common name: not valid UTF-8"));
  }
  // Entries left on this thread's queue by earlier work would otherwise turn up in the messages
  // built by fail.
  ERR_clear_error();
  TRY_ASSIGN(generated, generate_rsa_key());
  TRY_ASSIGN(key_pem, encode_private_key(generated.get()));
  // Clears the local key text on each return from here on, including the early ones inside
  // TRY_ASSIGN. The caller's copy is made before this runs.
  struct WipeKeyText {
    std::string& text;
    ~WipeKeyText() { zelvane_core::files::secure_wipe(text); }
  } wipe_key_text{key_pem};
  TRY_ASSIGN(signing_key, import_signing_key(key_pem));
  TRY_ASSIGN(csr_pem, build_csr(signing_key.get(), common_name, domain));
  return std::pair<std::string, std::string>(std::string(key_pem), std::move(csr_pem));
}

}  // namespace mtls_utils::csr
