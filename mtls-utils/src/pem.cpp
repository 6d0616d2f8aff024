// A small RFC 7468 reader and writer: marker lines, base64 bodies, 64-column lines.
#include "mtls_utils/pem.hpp"

#include <openssl/crypto.h>

#include <array>
#include <optional>

namespace mtls_utils::pem {
namespace {
using zelvane_core::error::IoError;

// Reads and writes PEM text. The reader goes line by line, remembering the label of the open block
// and where its body starts, and decodes the body when the matching END line arrives. The writer
// encodes the bytes, then cuts the base64 into lines between two markers. Since blocks may be
// private keys, working buffers are cleared after use, and a failed parse clears the blocks
// already decoded.
constexpr std::string_view k_begin = "-----BEGIN ";
constexpr std::string_view k_end = "-----END ";
constexpr std::string_view k_dashes = "-----";
constexpr std::string_view k_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t k_line_width = 64;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The label of a marker line "<prefix><label>-----", or nothing.
std::optional<std::string_view> marker_label(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix) || line.size() < prefix.size() + k_dashes.size() || !line.ends_with(k_dashes)) {
    return std::nullopt;
  }
  // For "-----BEGIN CERTIFICATE-----" this is 27 - 11 - 5 = 11 characters. A marker with nothing
  // between prefix and dashes gives an empty label, not a refusal.
  return line.substr(prefix.size(), line.size() - prefix.size() - k_dashes.size());
}

int base64_value(char c) {
  // A character's position is its 6-bit value: 'A' is 0 and '/' is 63. '=' is not in the alphabet,
  // so the decoder handles it before calling this.
  const auto pos = k_alphabet.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

// Zeroes a buffer that may hold key material when it goes out of scope.
template <typename Buffer>
struct WipeOnExit {
  Buffer& buffer;
  ~WipeOnExit() {
    if (!buffer.empty()) OPENSSL_cleanse(buffer.data(), buffer.size());
  }
};

// Decodes base64 with optional '=' padding; whitespace is skipped.
std::optional<Der> decode_base64(std::string_view body) {
  std::string chars;
  // Reserving the full size up front keeps the string from reallocating, which would free an old
  // buffer without wiping it. The same holds for out below.
  chars.reserve(body.size());
  const WipeOnExit<std::string> wipe_chars{chars};
  for (char c : body) {
    if (!is_space(c)) chars.push_back(c);
  }
  // An empty body passes and decodes to no bytes.
  if (chars.size() % 4 != 0) return std::nullopt;
  Der out;
  out.reserve(chars.size() / 4 * 3);
  WipeOnExit<Der> wipe_out{out};
  for (size_t i = 0; i < chars.size(); i += 4) {
    const bool last = i + 4 == chars.size();
    std::array<int, 4> v{};
    int padding = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = chars[i + k];
      if (c == '=') {
        // Padding only at the end of the last quantum, in its last one or two places.
        if (!last || k < 2) return std::nullopt;
        ++padding;
        v[k] = 0;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after '='
      v[k] = base64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // "TWFu" has the values 19, 22, 5, 46, which join to 0x4D616E and give three bytes. "TQ=="
    // joins to 0x4D0000, and its two paddings leave only 0x4D.
    const unsigned triple = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(static_cast<unsigned char>(triple >> 16));
    if (padding < 2) out.push_back(static_cast<unsigned char>(triple >> 8));
    if (padding < 1) out.push_back(static_cast<unsigned char>(triple));
  }
  Der result;
  result.swap(out);  // `out` is now empty, so nothing of the result is wiped
  return result;
}

std::string encode_base64(const Der& der) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((der.size() + 2) / 3 * 4);
  for (size_t i = 0; i < der.size(); i += 3) {
    const size_t n = std::min<size_t>(3, der.size() - i);
    unsigned triple = unsigned(der[i]) << 16;
    if (n > 1) triple |= unsigned(der[i + 1]) << 8;
    if (n > 2) triple |= unsigned(der[i + 2]);
    out.push_back(k_alphabet[(triple >> 18) & 63]);
    out.push_back(k_alphabet[(triple >> 12) & 63]);
    out.push_back(n > 1 ? k_alphabet[(triple >> 6) & 63] : '=');
    out.push_back(n > 2 ? k_alphabet[triple & 63] : '=');
  }
  return out;
}

}  // namespace

std::expected<std::vector<PemBlock>, IoError> parse_pem_blocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  std::optional<std::string> open_label;
  size_t body_start = 0;
  size_t line_start = 0;
  auto fail = [&](std::string why) -> std::expected<std::vector<PemBlock>, IoError> {
    // The caller gets only the error, so keys decoded from earlier blocks are cleared here.
    wipe_blocks(blocks);
    return std::unexpected(IoError::invalid_data(std::move(why)));
  };
  // The <= admits the empty line after a final newline; no newline is found there, so the break
  // below ends the loop.
  while (line_start <= text.size()) {
    const size_t newline = text.find('\n', line_start);
    const size_t line_end = newline == std::string_view::npos ? text.size() : newline;
    // Trimming drops the '\r' of CRLF files and also lets indented markers count.
    const std::string_view line = trim(text.substr(line_start, line_end - line_start));
    if (!open_label) {
      if (auto label = marker_label(line, k_begin)) {
        open_label = std::string(*label);
        body_start = line_end;
      } else if (line.starts_with(k_begin)) {
        // A broken BEGIN line is an error, while a stray END line outside a block is ignored like
        // other text.
        return fail("malformed PEM: invalid BEGIN line");
      }
    } else if (line.starts_with(k_end)) {
      const auto label = marker_label(line, k_end);
      if (!label || *label != *open_label) {
        return fail("malformed PEM: END line does not match BEGIN " + *open_label);
      }
      auto der = decode_base64(text.substr(body_start, line_start - body_start));
      if (!der) return fail("malformed PEM: invalid base64 in " + *open_label + " block");
      blocks.push_back({std::move(*open_label), std::move(*der)});
      // Moving the string out leaves the optional engaged, so without the reset the block would
      // still count as open.
      open_label.reset();
    } else if (line.starts_with(k_begin)) {
      return fail("malformed PEM: BEGIN line inside " + *open_label + " block");
    }
    if (newline == std::string_view::npos) break;
    line_start = newline + 1;
  }
  if (open_label) return fail("malformed PEM: " + *open_label + " block is never closed");
  return blocks;
}

std::string encode_pem(std::string_view label, const Der& der, LineEnding ending) {
  const std::string_view eol = ending == LineEnding::crlf ? "\r\n" : "\n";
  std::string body = encode_base64(der);
  std::string out;
  // Enough for the whole text, so out does not reallocate and leave key text behind. With CRLF,
  // the markers need 34 characters besides the labels and a short last line needs 2 more, within
  // the 48 allowed.
  out.reserve(body.size() + body.size() / k_line_width * 2 + 2 * (label.size() + 24));
  out.append(k_begin).append(label).append(k_dashes).append(eol);
  for (size_t i = 0; i < body.size(); i += k_line_width) {
    // append stops at the end of body, so 100 characters become lines of 64 and 36.
    out.append(body, i, k_line_width).append(eol);
  }
  out.append(k_end).append(label).append(k_dashes).append(eol);
  OPENSSL_cleanse(body.data(), body.size());
  return out;
}

void wipe_blocks(std::vector<PemBlock>& blocks) {
  for (auto& block : blocks) {
    // Only the contents are zeroed; each block keeps its label and size.
    if (!block.der.empty()) OPENSSL_cleanse(block.der.data(), block.der.size());
  }
}

}  // namespace mtls_utils::pem
