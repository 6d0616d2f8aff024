// The certificate module's error: an I/O failure or a free-text failure.
#pragma once

#include <string>
#include <variant>

#include "zelvane_core/error.hpp"

namespace mtls_utils::error {

class Error {
 public:
  enum class Kind { Io, Other };

  static Error io(zelvane_core::error::IoError err) { return Error(std::move(err)); }
  static Error other(std::string text) { return Error(std::move(text)); }

  Kind kind() const { return std::holds_alternative<zelvane_core::error::IoError>(value_) ? Kind::Io : Kind::Other; }
  const zelvane_core::error::IoError& io_error() const { return std::get<zelvane_core::error::IoError>(value_); }
  const std::string& text() const { return std::get<std::string>(value_); }

  // "I/O error: ..." or "An unexpected error occurred: ...".
  std::string display() const;
  // Io(...) or Other("...").
  std::string debug() const;

 private:
  explicit Error(zelvane_core::error::IoError err) : value_(std::move(err)) {}
  explicit Error(std::string text) : value_(std::move(text)) {}
  std::variant<zelvane_core::error::IoError, std::string> value_;
};

}  // namespace mtls_utils::error
