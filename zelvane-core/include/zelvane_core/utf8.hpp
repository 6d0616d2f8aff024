// UTF-8 decoding, the one copy: the well-formed sequence at the start of a
// text (no overlong forms, no surrogates, nothing above U+10FFFF), whole-text
// validation, and replacement of what is not UTF-8 with U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvane_core::utf8 {

// What starts `text`: a whole sequence (`complete`, ASCII included) of
// `length` bytes, or the longest start of one (`length` 0 when the first byte
// starts none, or `text` is empty).
struct Leading {
  std::size_t length = 0;
  bool complete = false;
};
Leading leading(std::string_view text);

// The length of the well-formed sequence at the start of `text`, or 0.
std::size_t sequence_length(std::string_view text);

// The code point of `sequence`, one well-formed sequence (as sequence_length
// measured it).
char32_t code_point(std::string_view sequence);

// True when all of `text` is well-formed UTF-8.
bool is_valid(std::string_view text);

// `text` with each maximal ill-formed part (a lone byte, or the longest start
// of a sequence) replaced by U+FFFD, as the Unicode standard recommends.
std::string with_replacement(std::string_view text);

}  // namespace zelvane_core::utf8
