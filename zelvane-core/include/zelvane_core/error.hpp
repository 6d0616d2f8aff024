// The low-level error shared by the tunnel client and the front end, and the
// operating-system I/O error value that several modules carry.
#pragma once

#include <string>
#include <system_error>

namespace zelvane_core::error {

// An operating-system I/O failure: the error code plus an optional text that
// replaces the system's own wording (used for "invalid data" style errors).
struct IoError {
  std::error_code code;
  std::string detail;

  static IoError from_errno(int err);
  static IoError from_code(std::error_code ec);
  // An error of the invalid-data kind with the given description.
  static IoError invalid_data(std::string description);
  // An error with the given kind and description.
  static IoError with_text(std::errc kind, std::string description);

  // The human-readable text, e.g. "No such file or directory (os error 2)".
  std::string text() const;
  // The structural rendering used by the last-resort report.
  std::string debug() const;
  bool is_not_found() const { return code == std::errc::no_such_file_or_directory; }
};

// Writes `text` in double quotes with the usual escapes.
std::string debug_quote(const std::string& text);

class Error {
 public:
  enum class Kind { Io, Timeout, Json, Tls, Other };

  static Error io(IoError err);
  static Error timeout();
  static Error json(std::string text);
  static Error tls(std::string text);
  static Error other(std::string text);

  Kind kind() const { return kind_; }
  // The payload text (for Io the I/O error's text).
  std::string payload_text() const;
  const IoError& io_error() const { return io_; }

  // "I/O error: ...", "Timeout error: deadline has elapsed", ...
  std::string display() const;
  // Variant name and payload, e.g. Other("text").
  std::string debug() const;

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  IoError io_;
};

}  // namespace zelvane_core::error
