// The devserver's certificate authority on OpenSSL: a P-256 CA kept in the data
// folder, client certificates from CSRs, and the tunnel server's certificate.
#include "devserver/ca.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <ctime>
#include <optional>
#include <system_error>

#include "zelvane_core/expected.hpp"
#include "zelvane_core/files.hpp"
#include "zelvane_core/openssl.hpp"

namespace devserver {
namespace fs = std::filesystem;

namespace {

using namespace zelvane_core::openssl;

constexpr std::string_view k_ca_cert_file = "ca.pem";
constexpr std::string_view k_ca_key_file = "ca.key";
constexpr std::string_view k_ca_common_name = "zelvane devserver CA";
// Ten years of 365 days, 315,360,000 seconds; leap days are not counted, so the CA ends a few days
// short of ten calendar years.
constexpr long k_ca_lifetime_s = 10L * 365 * 24 * 3600;
constexpr long k_server_lifetime_s = 365L * 24 * 3600;
constexpr long k_backdate_s = 300;  // tolerance for clocks that are slightly behind
// 16 bytes stay within the 20 octets that X.509 allows for a serial number.
constexpr int k_serial_bytes = 16;
constexpr mode_t k_key_mode = 0600;

// Meant for failed OpenSSL calls, as it appends the text of OpenSSL's error queue. Refusals that
// OpenSSL knows nothing about return std::unexpected directly.
std::unexpected<std::string> fail(std::string_view what) {
  return std::unexpected(std::string(what) + ": " + error_queue_text());
}

std::expected<PkeyPtr, std::string> generate_p256_key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail("key generation failed");
  return key;
}

// Writes unencrypted PKCS#8, as no cipher or passphrase is given. The secure-memory BIO covers the
// encoding step, but the returned string is ordinary memory; create_ca wipes its copy after
// writing the file.
std::expected<std::string, std::string> key_to_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail("key encoding failed");
  }
  char* data = nullptr;
  // `data` points into the BIO's own buffer and has no terminator, so the text is copied by length
  // before the BIO is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

std::expected<std::string, std::string> cert_to_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return fail("certificate encoding failed");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// A positive random serial number of 127 bits.
bool set_random_serial(X509* cert) {
  std::array<unsigned char, k_serial_bytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return false;
  // Clearing the top bit keeps the ASN.1 integer positive, and setting the lowest bit keeps the
  // first byte from being zero, so the serial fills all 16 bytes. For example, 0x80 becomes 0x01
  // and 0xff becomes 0x7f.
  bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7f) | 0x01);
  BignumPtr number(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  // The number is written into the certificate's own serial field, so there is no separate object
  // to free.
  return number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert)) != nullptr;
}

// Validity from `not_before_offset` to `not_after_offset` seconds from now.
bool set_validity(X509* cert, long not_before_offset, long not_after_offset) {
  // Both ends are counted from one reading of the clock, so the span is exactly the difference of
  // the offsets.
  time_t now = std::time(nullptr);
  return X509_time_adj_ex(X509_getm_notBefore(cert), 0, not_before_offset, &now) != nullptr &&
         X509_time_adj_ex(X509_getm_notAfter(cert), 0, not_after_offset, &now) != nullptr;
}

// Adds an extension given in OpenSSL's configuration syntax (constant texts only).
bool add_conf_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The context gives the extension code its certificates: "hash" reads the subject's public key
  // and "keyid" the issuer's key identifier. The public key must therefore be set on `cert` before
  // such an extension is added.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr extension(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so `extension` still frees its own object; -1 appends it at the
  // end.
  return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

// A subjectAltName of DNS names, with IP literals as iPAddress entries.
bool add_subject_alt_names(X509* cert, const std::vector<std::string>& names) {
  GeneralNamesPtr general_names(GENERAL_NAMES_new());
  if (!general_names) return false;
  for (const auto& name : names) {
    GENERAL_NAME* entry = nullptr;
    std::array<unsigned char, 16> address{};
    int address_size = 0;
    // The text itself decides the kind of entry: dotted IPv4 gives 4 bytes, IPv6 gives 16, and a
    // name such as "localhost" parses as neither and becomes a DNS entry.
    if (::inet_pton(AF_INET, name.c_str(), address.data()) == 1) {
      address_size = 4;
    } else if (::inet_pton(AF_INET6, name.c_str(), address.data()) == 1) {
      address_size = 16;
    }
    if (address_size > 0) {
      ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
      entry = GENERAL_NAME_new();
      // Until the value is attached to the entry, both objects belong to this function. The free
      // functions accept null, so one branch covers a failure of either allocation or of the copy.
      if (octets == nullptr || entry == nullptr || ASN1_OCTET_STRING_set(octets, address.data(), address_size) != 1) {
        ASN1_OCTET_STRING_free(octets);
        GENERAL_NAME_free(entry);
        return false;
      }
      // From here the entry owns `octets`, and freeing the entry frees both.
      GENERAL_NAME_set0_value(entry, GEN_IPADD, octets);
    } else {
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      entry = GENERAL_NAME_new();
      if (dns == nullptr || entry == nullptr || ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size())) != 1) {
        ASN1_IA5STRING_free(dns);
        GENERAL_NAME_free(entry);
        return false;
      }
      GENERAL_NAME_set0_value(entry, GEN_DNS, dns);
    }
    // The stack takes over the entry only when the push succeeds, so a failed push must free it
    // here.
    if (sk_GENERAL_NAME_push(general_names.get(), entry) <= 0) {
      GENERAL_NAME_free(entry);
      return false;
    }
  }
  // The names are encoded into the certificate and the stack stays ours to free. The extension is
  // not critical, and the default mode fails if the certificate already has a subjectAltName.
  return X509_add1_ext_i2d(cert, NID_subject_alt_name, general_names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

// DNS names compare without regard to case. Only A to Z are folded, by hand, so the locale has no
// influence and other bytes must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Nothing when the request's subjectAltName is exactly one dNSName equal to `domain`.
std::optional<std::string> check_requested_names(X509_REQ* request, const std::string& domain) {
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
  // The lookup gives null when the extension is absent or malformed, and also when it occurs more
  // than once, so a duplicate is refused with the same message. The decoded names are independent
  // of `extensions`, which can be freed right after.
  GeneralNamesPtr names(extensions == nullptr ? nullptr
                                              : static_cast<GENERAL_NAMES*>(X509V3_get_d2i(
                                                    extensions, NID_subject_alt_name, nullptr, nullptr)));
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  if (!names) return "the CSR has no subject alternative name";
  // One name only: a further name in the request would otherwise be dropped from the certificate
  // without the requester being told.
  if (sk_GENERAL_NAME_num(names.get()) != 1) return "the CSR's subject alternative name must hold exactly one name";
  int type = 0;
  auto* value = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names.get(), 0), &type));
  if (type != GEN_DNS) return "the CSR's subject alternative name is not a DNS name";
  // The view is built from the stored length and not up to a zero byte, so a name with an embedded
  // zero is compared in full and cannot pass as its shorter beginning.
  const std::string_view requested(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                   static_cast<size_t>(ASN1_STRING_length(value)));
  if (!ascii_iequal(requested, domain)) {
    return "the CSR names '" + std::string(requested) + "', not the domain '" + domain + "'";
  }
  return std::nullopt;
}

// The subject holding only the request's commonName entries.
std::expected<NamePtr, std::string> common_name_subject(X509_REQ* request) {
  const X509_NAME* requested = X509_REQ_get_subject_name(request);
  NamePtr subject(X509_NAME_new());
  if (!subject) return fail("subject allocation failed");
  // Each search starts after the index found last, and a negative result ends the loop. With
  // common names at positions 0 and 2 the searches return 0, 2 and -1, and both entries are copied
  // in that order.
  for (int i = X509_NAME_get_index_by_NID(requested, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(requested, NID_commonName, i)) {
    if (X509_NAME_add_entry(subject.get(), X509_NAME_get_entry(requested, i), -1, 0) != 1) {
      return fail("subject copy failed");
    }
  }
  // No OpenSSL call has failed here, so the refusal carries no error queue text.
  if (X509_NAME_entry_count(subject.get()) == 0) return std::unexpected("the CSR's subject has no common name");
  return subject;
}

}  // namespace

// The state behind a Ca: the certificate, its matching private key and the certificate's PEM text.
// load_ca and create_ca fill all three before a Ca is built on them, and the signing methods rely
// on that.
struct Ca::Impl {
  X509Ptr cert;
  PkeyPtr key;
  std::string cert_pem;

  // A new certificate for `public_key` issued by this CA, without extensions yet.
  std::expected<X509Ptr, std::string> new_leaf(EVP_PKEY* public_key, X509_NAME* subject, long not_before_offset,
                                               long not_after_offset) const {
    X509Ptr leaf(X509_new());
    // Version 3 is required for the extensions that callers add later. The issuer name is taken
    // from the CA certificate's subject, which is how a verifier links the two. Subject and public
    // key stay owned by the caller.
    if (!leaf || X509_set_version(leaf.get(), X509_VERSION_3) != 1 || !set_random_serial(leaf.get()) ||
        X509_set_issuer_name(leaf.get(), X509_get_subject_name(cert.get())) != 1 ||
        X509_set_subject_name(leaf.get(), subject) != 1 || X509_set_pubkey(leaf.get(), public_key) != 1 ||
        !set_validity(leaf.get(), not_before_offset, not_after_offset)) {
      return fail("certificate setup failed");
    }
    return leaf;
  }

  // Must be the last step on a certificate, since any later change would invalidate the signature.
  // create_ca calls it on the CA's own certificate too, which makes that one self-signed.
  // X509_sign returns the signature size, hence the test for more than zero.
  std::expected<std::string, std::string> sign(X509* leaf) const {
    if (X509_sign(leaf, key.get(), EVP_sha256()) <= 0) return fail("certificate signing failed");
    return cert_to_pem(leaf);
  }
};

Ca::Ca(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl type.
Ca::~Ca() = default;

const std::string& Ca::cert_pem() const {
  return impl_->cert_pem;
}

namespace {

std::expected<std::unique_ptr<Ca::Impl>, std::string> load_ca(const fs::path& cert_path, const fs::path& key_path) {
  auto cert_text = zelvane_core::files::read_file(cert_path);
  if (!cert_text) return std::unexpected("cannot read " + cert_path.string() + ": " + cert_text.error().text());
  auto key_text = zelvane_core::files::read_file(key_path);
  if (!key_text) return std::unexpected("cannot read " + key_path.string() + ": " + key_text.error().text());
  auto impl = std::make_unique<Ca::Impl>();
  BioPtr cert_bio(BIO_new_mem_buf(cert_text->data(), static_cast<int>(cert_text->size())));
  impl->cert.reset(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  BioPtr key_bio(BIO_new_mem_buf(key_text->data(), static_cast<int>(key_text->size())));
  impl->key.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  // The key text is wiped before any of the checks, so that the early returns below don't leave it
  // in memory.
  zelvane_core::files::secure_wipe(*key_text);
  if (!impl->cert) return fail("invalid CA certificate in " + cert_path.string());
  if (!impl->key) return fail("invalid CA key in " + key_path.string());
  // A certificate and key from different CAs would both load, but the certificates signed with
  // that key would not verify against this CA.
  if (X509_check_private_key(impl->cert.get(), impl->key.get()) != 1) {
    return fail("the CA key in " + key_path.string() + " does not match " + cert_path.string());
  }
  // The file's text is kept as it was read, so cert_pem() returns what is on disk and not a new
  // encoding.
  impl->cert_pem = std::move(*cert_text);
  return impl;
}

std::expected<std::unique_ptr<Ca::Impl>, std::string> create_ca(const fs::path& cert_path, const fs::path& key_path) {
  auto impl = std::make_unique<Ca::Impl>();
  TRY_ASSIGN(key, generate_p256_key());
  impl->key = std::move(key);
  impl->cert.reset(X509_new());
  X509* cert = impl->cert.get();
  NamePtr name(X509_NAME_new());
  // The chain stops at the first failure, and its order matters: the public key has to be in place
  // before the subject key identifier is hashed from it. The same name is set as subject and
  // issuer, and the certificate serves as its own issuer for the extensions.
  if (!cert || !name ||
      X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(k_ca_common_name.data()),
                                 static_cast<int>(k_ca_common_name.size()), -1, 0) != 1 ||
      X509_set_version(cert, X509_VERSION_3) != 1 || !set_random_serial(cert) ||
      X509_set_subject_name(cert, name.get()) != 1 || X509_set_issuer_name(cert, name.get()) != 1 ||
      X509_set_pubkey(cert, impl->key.get()) != 1 || !set_validity(cert, -k_backdate_s, k_ca_lifetime_s) ||
      !add_conf_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE") ||
      !add_conf_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !add_conf_extension(cert, cert, NID_subject_key_identifier, "hash")) {
    return fail("CA certificate setup failed");
  }
  TRY_ASSIGN(cert_pem, impl->sign(cert));
  TRY_ASSIGN(key_pem, key_to_pem(impl->key.get()));
  // The key is written first and is readable by its owner alone. Its result is checked only after
  // the wipe, so the PEM text is cleared on failure as well.
  auto key_written = zelvane_core::files::write_file_atomic(key_path, key_pem, k_key_mode);
  zelvane_core::files::secure_wipe(key_pem);
  if (!key_written) return std::unexpected("cannot write " + key_path.string() + ": " + key_written.error().text());
  if (auto written = zelvane_core::files::write_file_atomic(cert_path, cert_pem); !written) {
    std::error_code ignored;
    // A key left without its certificate would make the next start fail as an incomplete CA. An
    // error of the removal is dropped so that the failed write is what gets reported.
    fs::remove(key_path, ignored);
    return std::unexpected("cannot write " + cert_path.string() + ": " + written.error().text());
  }
  impl->cert_pem = std::move(cert_pem);
  return impl;
}

}  // namespace

namespace {

// Loads the CA when both files exist, creates one when neither does, and refuses when just one is
// there.
std::expected<std::unique_ptr<Ca::Impl>, std::string> load_or_create_impl(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create the folder " + dir.string() + ": " + ec.message());
  const auto cert_path = dir / k_ca_cert_file;
  const auto key_path = dir / k_ca_key_file;
  const bool have_cert = fs::exists(cert_path, ec);
  const bool have_key = fs::exists(key_path, ec);
  if (have_cert && have_key) return load_ca(cert_path, key_path);
  // Half a CA is not replaced silently, because certificates issued under the old one would not
  // verify against a new key. The message names the missing file: with only the certificate
  // present it says "ca.key".
  if (have_cert || have_key) {
    return std::unexpected("incomplete CA in " + dir.string() + ": " + (have_cert ? "ca.key" : "ca.pem") +
                           " is missing (remove the other file to start a new CA)");
  }
  return create_ca(cert_path, key_path);
}

}  // namespace

std::expected<std::shared_ptr<Ca>, std::string> Ca::load_or_create(const fs::path& dir) {
  // Clears what earlier OpenSSL calls on this thread left in the queue, since fail() would
  // otherwise report it as part of this error. The two issuing methods do the same.
  ERR_clear_error();
  auto impl = load_or_create_impl(dir);
  if (!impl) return std::unexpected("CA: " + impl.error());
  return std::shared_ptr<Ca>(new Ca(std::move(*impl)));
}

// Takes only the public key and the common names from the request. Its one alternative name must
// match `domain`, and all extensions are set here, so a request for CA rights, say, has no effect.
std::expected<std::string, std::string> Ca::sign_client_csr(const std::string& csr_pem, const std::string& domain,
                                                            long lifetime_s) const {
  ERR_clear_error();
  BioPtr bio(BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size())));
  ReqPtr request(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  if (!request) return fail("invalid CSR");
  // The key belongs to `request`, which therefore has to live until the leaf has been set up.
  EVP_PKEY* public_key = X509_REQ_get0_pubkey(request.get());
  // A CSR is signed with its own key, so this check shows that the requester holds the private key
  // for the public key to be certified.
  if (public_key == nullptr || X509_REQ_verify(request.get(), public_key) != 1) {
    return fail("the CSR's signature does not verify");
  }
  // A value here is the reason for refusal; nothing means the names match.
  if (auto refusal = check_requested_names(request.get(), domain)) return std::unexpected(std::move(*refusal));
  TRY_ASSIGN(subject, common_name_subject(request.get()));

  // A negative lifetime gives a certificate that has already expired.
  const long not_before = lifetime_s >= 0 ? -k_backdate_s : lifetime_s - 3600;
  // A lifetime of 600 is valid from 300 seconds ago until 600 seconds from now. A lifetime of -60
  // runs from 3660 to 60 seconds ago, so the start still lies before the end.
  TRY_ASSIGN(leaf, impl_->new_leaf(public_key, subject.get(), not_before, lifetime_s));
  X509* cert = leaf.get();
  // The leaf can act as a TLS client but not sign other certificates. The alternative name is
  // written from `domain`, so its letter case is the caller's and not the CSR's. "keyid:always"
  // fails if the CA certificate has no subject key identifier; create_ca adds one, and a CA loaded
  // from disk needs it too.
  if (!add_conf_extension(cert, impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !add_conf_extension(cert, impl_->cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !add_conf_extension(cert, impl_->cert.get(), NID_ext_key_usage, "clientAuth") ||
      !add_subject_alt_names(cert, {domain}) ||
      !add_conf_extension(cert, impl_->cert.get(), NID_subject_key_identifier, "hash") ||
      !add_conf_extension(cert, impl_->cert.get(), NID_authority_key_identifier, "keyid:always")) {
    return fail("client certificate extensions failed");
  }
  return impl_->sign(cert);
}

// Makes a new key on each call and returns it with the certificate; nothing is written to disk
// here, so keeping the pair is up to the caller.
std::expected<ServerIdentity, std::string> Ca::issue_server_identity(const std::vector<std::string>& names) const {
  ERR_clear_error();
  // Needed because the first name becomes the common name below, and front() on an empty list is
  // undefined.
  if (names.empty()) return std::unexpected("a server certificate needs at least one name");
  TRY_ASSIGN(key, generate_p256_key());
  NamePtr subject(X509_NAME_new());
  // OpenSSL limits a common name to 64 characters, so a longer first name fails here although it
  // would fit in the alternative names.
  if (!subject || X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, MBSTRING_UTF8,
                                             reinterpret_cast<const unsigned char*>(names.front().data()),
                                             static_cast<int>(names.front().size()), -1, 0) != 1) {
    return fail("server subject failed");
  }
  TRY_ASSIGN(leaf, impl_->new_leaf(key.get(), subject.get(), -k_backdate_s, k_server_lifetime_s));
  X509* cert = leaf.get();
  // Every name, the first included, goes into the alternative names, where TLS clients look.
  // Unlike the client certificate, this one is limited to signatures and the server role.
  if (!add_conf_extension(cert, impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !add_conf_extension(cert, impl_->cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !add_conf_extension(cert, impl_->cert.get(), NID_ext_key_usage, "serverAuth") ||
      !add_subject_alt_names(cert, names) ||
      !add_conf_extension(cert, impl_->cert.get(), NID_subject_key_identifier, "hash") ||
      !add_conf_extension(cert, impl_->cert.get(), NID_authority_key_identifier, "keyid:always")) {
    return fail("server certificate extensions failed");
  }
  // The certificate is signed only after its last extension is in place. If this or the key
  // encoding fails, the error is returned and the caller gets neither half of the pair.
  TRY_ASSIGN(cert_pem, impl_->sign(cert));
  TRY_ASSIGN(key_pem, key_to_pem(key.get()));
  return ServerIdentity{std::move(cert_pem), std::move(key_pem)};
}

}  // namespace devserver
