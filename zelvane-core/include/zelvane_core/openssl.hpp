// OpenSSL helpers every module shares: owning handles with the right free
// function, the text of this thread's error queue, and hex digests.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zelvane_core::openssl {

// A deleter that calls OpenSSL's free function `Free`.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

// A unique owner of an OpenSSL object, freed with `Free`.
template <typename T, auto Free>
using ossl_ptr = std::unique_ptr<T, Deleter<Free>>;

using BioPtr = ossl_ptr<BIO, BIO_free_all>;
using PkeyPtr = ossl_ptr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = ossl_ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using X509Ptr = ossl_ptr<X509, X509_free>;
using ReqPtr = ossl_ptr<X509_REQ, X509_REQ_free>;
using NamePtr = ossl_ptr<X509_NAME, X509_NAME_free>;
using ExtPtr = ossl_ptr<X509_EXTENSION, X509_EXTENSION_free>;
using BitStringPtr = ossl_ptr<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using GeneralNamesPtr = ossl_ptr<GENERAL_NAMES, GENERAL_NAMES_free>;
using EkuPtr = ossl_ptr<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>;
using BignumPtr = ossl_ptr<BIGNUM, BN_free>;
using MacCtxPtr = ossl_ptr<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using SslCtxPtr = ossl_ptr<SSL_CTX, SSL_CTX_free>;

// Drains this thread's error queue into one line: each error's full text,
// joined by "; ". `when_empty` when nothing was queued.
std::string error_queue_text(std::string_view when_empty = "unknown error");

// Drains this thread's error queue into its reasons only ("certificate
// verify failed"), joined by ": ". `when_empty` when nothing was queued.
std::string error_queue_reasons(std::string_view when_empty);

// Lowercase hexadecimal text of `bytes`.
std::string hex(std::span<const unsigned char> bytes);

// Lowercase hexadecimal SHA-256 digest of `data`.
std::string sha256_hex(std::string_view data);

}  // namespace zelvane_core::openssl
