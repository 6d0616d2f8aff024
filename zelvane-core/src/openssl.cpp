// The shared OpenSSL helpers: error-queue texts and hex digests.
#include "zelvane_core/openssl.hpp"

#include <openssl/err.h>

#include <array>

#include <fmt/format.h>

namespace zelvane_core::openssl {

std::string error_queue_text(std::string_view when_empty) {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? std::string(when_empty) : text;
}

std::string error_queue_reasons(std::string_view when_empty) {
  // Reason strings are loaded with the library's error strings; a process
  // that has not loaded them yet would show bare numbers otherwise.
  static const bool loaded =
      OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1;
  (void)loaded;
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    if (!text.empty()) text += ": ";
    text += reason != nullptr ? std::string(reason) : fmt::format("error {:#x}", code);
  }
  return text.empty() ? std::string(when_empty) : text;
}

std::string hex(std::span<const unsigned char> bytes) {
  static constexpr std::string_view k_digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    out += k_digits[byte >> 4];
    out += k_digits[byte & 0x0f];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return hex(std::span(digest.data(), length));
}

}  // namespace zelvane_core::openssl
