// ASCII case and byte counts.
#include "zelvane_core/text.hpp"

#include <fmt/format.h>

#include <iterator>

namespace zelvane_core::text {
namespace {
// Changes case, formats sizes and escapes HTML byte by byte, without the locale. lower_byte is the
// one case rule behind both to_lower and equals_ignoring_case, so the two agree; bytes outside A
// to Z pass unchanged, which keeps UTF-8 intact. format_bytes and html_escape stand alone and
// share no state.
char lower_byte(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_byte(c);
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_byte(a[i]) != lower_byte(b[i])) return false;
  }
  return true;
}

std::string format_bytes(std::uint64_t bytes, ByteUnits units) {
  static constexpr const char* k_decimal[] = {"KB", "MB", "GB", "TB"};
  static constexpr const char* k_binary[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  const bool binary = units == ByteUnits::binary;
  const double step = binary ? 1024.0 : 1000.0;
  const std::size_t unit_count = binary ? std::size(k_binary) : std::size(k_decimal);
  if (static_cast<double>(bytes) < step) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes) / step;
  std::size_t unit = 0;
  // The last unit takes whatever is left: 5000000000000000 decimal bytes print as 5000.0 TB.
  while (value >= step && unit + 1 < unit_count) {
    value /= step;
    ++unit;
  }
  // Rounding comes after the unit is chosen, so 999999 decimal bytes print as 1000.0 KB.
  return binary ? fmt::format("{:.2f} {}", value, k_binary[unit]) : fmt::format("{:.1f} {}", value, k_decimal[unit]);
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      // One pass over the input, so the ampersand of an entity just written is not escaped again.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace zelvane_core::text
