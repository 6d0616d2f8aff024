// UTF-8 decoding after the Unicode table of well-formed byte sequences.
#include "zelvane_core/utf8.hpp"

namespace zelvane_core::utf8 {

// Measures the well-formed sequence at the front of a text and builds validation and repair on
// that. leading reports how many bytes fit and whether they complete a character; sequence_length
// keeps only complete ones, and with_replacement also uses the partial count. code_point checks
// nothing, so give it exactly one sequence that sequence_length has accepted.
Leading leading(std::string_view text) {
  if (text.empty()) return {};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, true};
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  // C0 and C1 could only start overlong forms of ASCII, so they are refused like a stray
  // continuation byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {};
  }
  std::size_t valid = 1;
  // Stops before the first byte that does not fit: E2 82 41 gives 2 and incomplete, leaving the 41
  // unread.
  while (valid < length && valid < text.size()) {
    const unsigned char c = byte(valid);
    if (c < (valid == 1 ? low : 0x80) || c > (valid == 1 ? high : 0xBF)) break;
    ++valid;
  }
  return {valid, valid == length};
}

std::size_t sequence_length(std::string_view text) {
  const auto found = leading(text);
  return found.complete ? found.length : 0;
}

char32_t code_point(std::string_view sequence) {
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(sequence[i])); };
  switch (sequence.size()) {
    case 1: return byte(0);
    // C3 A9 gives (3 << 6) | 0x29, which is U+00E9.
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

bool is_valid(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = sequence_length(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string with_replacement(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto found = leading(text);
    if (found.complete) {
      out.append(text.substr(0, found.length));
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
    }
    // A cut-off sequence becomes one mark, not one per byte. A byte that starts nothing has length
    // 0 and must still be consumed, or the loop would not end.
    text.remove_prefix(found.length == 0 ? 1 : found.length);
  }
  return out;
}

}  // namespace zelvane_core::utf8
