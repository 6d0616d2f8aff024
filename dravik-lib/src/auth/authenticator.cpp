// HMAC-SHA-256 answers: the keyed state is prepared once and copied per answer.
#include "dravik_lib/auth.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "zelvane_core/openssl.hpp"

namespace dravik_lib::auth {

// Turns a shared secret and a 16-byte challenge into a hex answer that the other side can
// recompute. The constructor hashes the secret into a key and leaves a keyed context in this
// state. Each answer extends a duplicate of it, and verify compares the candidate with a fresh
// answer. Crypto errors end the process, so callers get no error to handle.
struct Authenticator::State {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* keyed = nullptr;  // has absorbed the key; copied for every answer

  ~State() {
    EVP_MAC_CTX_free(keyed);
    EVP_MAC_free(mac);
  }
};

namespace {

[[noreturn]] void crypto_failure(const char* what) {
  // HMAC-SHA-256 with a 32-byte key cannot fail short of a broken crypto library.
  std::fprintf(stderr, "fatal: %s failed\n", what);
  std::abort();
}

}  // namespace

Authenticator::Authenticator(std::string_view secret) {
  // Hashing gives a 32-byte key whatever the secret's length.
  std::array<unsigned char, SHA256_DIGEST_LENGTH> key{};
  if (EVP_Digest(secret.data(), secret.size(), key.data(), nullptr, EVP_sha256(), nullptr) != 1) {
    crypto_failure("SHA-256");
  }
  auto state = std::make_shared<State>();
  state->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (state->mac == nullptr) crypto_failure("HMAC fetch");
  state->keyed = EVP_MAC_CTX_new(state->mac);
  char digest_name[] = "SHA256";
  // Length 0 makes OpenSSL measure the name itself.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest_name, 0), OSSL_PARAM_construct_end()};
  if (state->keyed == nullptr || EVP_MAC_init(state->keyed, key.data(), key.size(), params) != 1) {
    crypto_failure("HMAC init");
  }
  OPENSSL_cleanse(key.data(), key.size());
  state_ = std::move(state);
}

std::string Authenticator::answer(const shared::Uuid& challenge) const {
  // Updating the shared context directly would mix this challenge into later answers.
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(state_->keyed);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  std::size_t length = 0;
  if (ctx == nullptr || EVP_MAC_update(ctx, challenge.bytes().data(), challenge.bytes().size()) != 1 ||
      EVP_MAC_final(ctx, digest.data(), &length, digest.size()) != 1) {
    crypto_failure("HMAC");
  }
  EVP_MAC_CTX_free(ctx);
  // 32 digest bytes become 64 hex digits.
  return zelvane_core::openssl::hex(std::span(digest.data(), length));
}

bool Authenticator::verify(const shared::Uuid& challenge, std::string_view candidate) const {
  const std::string expected = answer(challenge);
  // The length test comes first because CRYPTO_memcmp reads expected.size() bytes from both. Its
  // time does not depend on where they differ.
  return candidate.size() == expected.size() && CRYPTO_memcmp(candidate.data(), expected.data(), expected.size()) == 0;
}

}  // namespace dravik_lib::auth
