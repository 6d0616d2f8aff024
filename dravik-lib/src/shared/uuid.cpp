// Textual forms and random generation of connection identifiers.
#include "dravik_lib/shared/uuid.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace dravik_lib::shared {
namespace {

// Converts 16-byte identifiers to and from text and generates random ones. Parsing chooses the
// form by length, strips braces or the URN prefix, and leaves the check of the remaining
// characters to one digit reader. Formatting writes the lowercase hyphenated form, which parsing
// accepts, so a value survives the round trip.
constexpr std::string_view k_urn_prefix = "urn:uuid:";
constexpr std::size_t k_hyphenated_length = 36;
constexpr std::size_t k_simple_length = 32;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds only ASCII letters, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Reads exactly 32 hex digits, skipping hyphens only at the 8-4-4-4-12 positions when `hyphenated`.
std::optional<Uuid> read_digits(std::string_view text, bool hyphenated) {
  Uuid::Bytes bytes{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int value = hex_value(text[i]);
    // The digit count is checked before the store below, which keeps digit / 2 inside the 16
    // bytes.
    if (value < 0 || digit >= k_simple_length) return std::nullopt;
    // An even digit fills the high half of a byte and the next one the low half: "6f" stores 0x60
    // first, then 0x6f.
    bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] | (digit % 2 == 0 ? value << 4 : value));
    ++digit;
  }
  if (digit != k_simple_length) return std::nullopt;
  return Uuid(bytes);
}

}  // namespace

Uuid Uuid::random() {
  Bytes bytes{};
  // Anything but 1 means the bytes are not random. Aborting prevents identifiers that repeat or
  // can be predicted.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::fputs("fatal: the system's secure random source failed\n", stderr);
    std::abort();
  }
  // Only the high half is replaced: 0xab becomes 0x4b, so the third text group starts with 4.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  // The top two bits become 10, so 0xff turns into 0xbf and the fourth group starts with 8, 9, a
  // or b.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return Uuid(bytes);
}

// The accepted lengths are 36, 32, 38 and 45, all different, so at most one branch can apply.
// Surrounding spaces make the text invalid.
std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() == k_hyphenated_length) return read_digits(text, true);
  if (text.size() == k_simple_length) return read_digits(text, false);
  if (text.size() == k_hyphenated_length + 2 && text.front() == '{' && text.back() == '}') {
    return read_digits(text.substr(1, k_hyphenated_length), true);
  }
  if (text.size() == k_urn_prefix.size() + k_hyphenated_length &&
      iequals(text.substr(0, k_urn_prefix.size()), k_urn_prefix)) {
    return read_digits(text.substr(k_urn_prefix.size()), true);
  }
  return std::nullopt;
}

std::string Uuid::to_string() const {
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(k_hyphenated_length);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where
    // read_digits() expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += k_digits[bytes_[i] >> 4];
    out += k_digits[bytes_[i] & 0x0f];
  }
  return out;
}

}  // namespace dravik_lib::shared
