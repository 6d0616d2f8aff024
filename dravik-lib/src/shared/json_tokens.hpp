// A strict JSON reader that records the value as a flat list of tokens, each
// with the input position where it ended, so that message decoding can report
// a semantic error (unknown variant, wrong payload type) with line and column.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dravik_lib/error.hpp"

namespace dravik_lib::shared::json_tokens {

struct Token {
  enum class Kind { begin_object, end_object, begin_array, end_array, key, scalar };
  Kind kind;
  nlohmann::json value;  // the key text or the scalar value
  std::size_t end;       // characters of input consumed when the token was complete
};

class TokenList {
 public:
  // Reads `text` as exactly one JSON value with optional surrounding whitespace.
  static error::Result<TokenList> read(std::string_view text);

  // The token at `index`, or nothing past the end.
  const Token* at(std::size_t index) const { return index < tokens_.size() ? &tokens_[index] : nullptr; }
  // A Json error "<message> at line L column C" for the position `offset`.
  error::Error error_at(const std::string& message, std::size_t offset) const;
  // How a token shows in messages: `string "x"`, `integer `5``, `map`, ...
  static std::string describe(const Token& token);

 private:
  std::string_view text_;
  std::vector<Token> tokens_;
};

// A library exception text without nlohmann's "[json.exception....] " prefix.
std::string strip_exception_prefix(const char* what);

}  // namespace dravik_lib::shared::json_tokens
