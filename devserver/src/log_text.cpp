// Escaping of visitor-supplied text for log lines.
#include "devserver/log_text.hpp"

#include <fmt/format.h>

namespace devserver {

// Rewrites text byte by byte into a single line of printable ASCII: a newline becomes \x0a, and a
// backslash is doubled so that escapes stay unambiguous.
std::string log_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte > 0x7e) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace devserver
