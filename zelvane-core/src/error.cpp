// Display and structural renderings of the core error.
#include "zelvane_core/error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace zelvane_core::error {

IoError IoError::from_errno(int err) {
  return {std::error_code(err, std::generic_category()), {}};
}

IoError IoError::from_code(std::error_code ec) {
  return {ec, {}};
}

IoError IoError::invalid_data(std::string description) {
  return {std::make_error_code(std::errc::invalid_argument), std::move(description)};
}

IoError IoError::with_text(std::errc kind, std::string description) {
  return {std::make_error_code(kind), std::move(description)};
}

std::string IoError::text() const {
  if (!detail.empty()) return detail;
  // On POSIX both categories carry errno values, so strerror can name them: ENOENT on Linux gives
  // "No such file or directory (os error 2)". Codes of other categories have their own numbering
  // and go through message().
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    return fmt::format("{} (os error {})", std::strerror(code.value()), code.value());
  }
  return code.message();
}

std::string IoError::debug() const {
  if (!detail.empty()) return fmt::format("Custom {{ code: {}, error: {} }}", code.value(), debug_quote(detail));
  return fmt::format("Os {{ code: {}, message: {} }}", code.value(), debug_quote(text()));
}

std::string debug_quote(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The bidirectional overrides and isolates (U+202A..U+202E,
    // U+2066..U+2069, E2 80 AA..AE and E2 81 A6..A9) reorder the rest of the
    // line: written as escapes, like the control characters.
    if (c == 0xE2 && i + 2 < text.size()) {
      const auto second = static_cast<unsigned char>(text[i + 1]);
      const auto third = static_cast<unsigned char>(text[i + 2]);
      if ((second == 0x80 && third >= 0xAA && third <= 0xAE) || (second == 0x81 && third >= 0xA6 && third <= 0xA9)) {
        out += fmt::format("\\u{{{:x}}}", 0x2000 + ((second & 0x3F) << 6) + (third & 0x3F));
        i += 2;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

Error Error::io(IoError err) {
  Error e(Kind::Io, {});
  e.io_ = std::move(err);
  return e;
}
Error Error::timeout() {
  return Error(Kind::Timeout, "deadline has elapsed");
}
Error Error::json(std::string text) {
  return Error(Kind::Json, std::move(text));
}
Error Error::tls(std::string text) {
  return Error(Kind::Tls, std::move(text));
}
Error Error::other(std::string text) {
  return Error(Kind::Other, std::move(text));
}

std::string Error::payload_text() const {
  return kind_ == Kind::Io ? io_.text() : text_;
}

std::string Error::display() const {
  switch (kind_) {
    case Kind::Io: return "I/O error: " + io_.text();
    case Kind::Timeout: return "Timeout error: " + text_;
    case Kind::Json: return "JSON error: " + text_;
    case Kind::Tls: return "TLS error: " + text_;
    case Kind::Other: return "An unexpected error occurred: " + text_;
  }
  return text_;
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::Io: return "Io(" + io_.debug() + ")";
    case Kind::Timeout: return "Timeout(Elapsed(()))";
    case Kind::Json: return "Json(Error(" + debug_quote(text_) + "))";
    case Kind::Tls: return "Tls(" + debug_quote(text_) + ")";
    case Kind::Other: return "Other(" + debug_quote(text_) + ")";
  }
  return text_;
}

}  // namespace zelvane_core::error
