// Certificate checks shared by the CA and issuance tests: PEM parsing and
// OpenSSL's own chain verification.
#pragma once

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

namespace x509_checks {

// The certificate in `pem`, or nullptr; the caller frees it.
inline X509* parse_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// X509_verify_cert of `leaf_pem` against `ca_pem` for `purpose`; the X509_V_*
// result, or -1 when either does not parse.
inline int verify(const std::string& leaf_pem, const std::string& ca_pem, int purpose) {
  X509* leaf = parse_cert(leaf_pem);
  X509* ca = parse_cert(ca_pem);
  if (leaf == nullptr || ca == nullptr) {
    X509_free(leaf);
    X509_free(ca);
    return -1;
  }
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_STORE_CTX_set_purpose(ctx, purpose);
  const int result = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(ca);
  X509_free(leaf);
  return result;
}

}  // namespace x509_checks
