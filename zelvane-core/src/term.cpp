// Colour decisions by NO_COLOR / CLICOLOR / CLICOLOR_FORCE and isatty, and the
// escaping of foreign text before it reaches a terminal.
#include "zelvane_core/term.hpp"

#include <unistd.h>

#include <cstdio>

#include "zelvane_core/env.hpp"
#include "zelvane_core/utf8.hpp"

namespace zelvane_core::term {

// Covers two separate jobs. For colour, paint asks colour_enabled and, on a yes, wraps the text
// through styled; the environment is asked again on each call, so no decision is cached. For
// escaping, visible and visible_json walk the bytes with the utf8 helpers and rewrite characters
// that a terminal could act on. Neither job calls the other, so foreign text must be escaped
// before it is painted: visible run afterwards would turn the colour codes into readable text.
bool is_terminal(Stream stream) {
  return ::isatty(stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

bool colour_enabled(Stream stream) {
  // The order of the checks is the precedence: NO_COLOR=1 beats CLICOLOR_FORCE=1. An empty
  // NO_COLOR counts as unset.
  if (auto no_colour = env::get("NO_COLOR"); no_colour && !no_colour->empty()) return false;
  if (auto force = env::get("CLICOLOR_FORCE"); force && !force->empty() && *force != "0") return true;
  // CLICOLOR can only switch colour off; a value other than "0" still leaves the choice to isatty.
  if (auto clicolor = env::get("CLICOLOR"); clicolor && *clicolor == "0") return false;
  return is_terminal(stream);
}

std::string paint(std::string_view text, Style style, Stream stream) {
  if (!colour_enabled(stream)) return std::string(text);
  return styled(text, style);
}

std::string styled(std::string_view text, Style style) {
  const char* start = "";
  switch (style) {
    case Style::bold_green: start = "\x1b[1;32m"; break;
    case Style::blue: start = "\x1b[34m"; break;
    case Style::dim: start = "\x1b[2m"; break;
    case Style::yellow: start = "\x1b[33m"; break;
    case Style::bold: start = "\x1b[1m"; break;
    case Style::red: start = "\x1b[31m"; break;
    case Style::cyan: start = "\x1b[36m"; break;
  }
  std::string out(start);
  out += text;
  // The reset ends every attribute, so styled text nested inside styled text also ends the outer
  // style.
  out += "\x1b[0m";
  return out;
}

namespace {

void append_byte_escape(std::string& out, unsigned char byte) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\x%02x", byte);
  out += buffer;
}

// True for the three-byte UTF-8 forms of U+202A..U+202E and U+2066..U+2069.
bool is_bidi_control(std::string_view sequence) {
  if (sequence.size() != 3 || static_cast<unsigned char>(sequence[0]) != 0xE2) return false;
  const auto second = static_cast<unsigned char>(sequence[1]);
  const auto third = static_cast<unsigned char>(sequence[2]);
  return (second == 0x80 && third >= 0xAA && third <= 0xAE) || (second == 0x81 && third >= 0xA6 && third <= 0xA9);
}

}  // namespace

std::string visible_json(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  for (std::size_t i = 0; i < json_text.size();) {
    const auto c = static_cast<unsigned char>(json_text[i]);
    const std::size_t length = c < 0x80 ? 1 : utf8::sequence_length(json_text.substr(i));
    if (length <= 1) {
      out += json_text[i];
      ++i;
      continue;
    }
    const auto sequence = json_text.substr(i, length);
    const bool c1 = c == 0xC2 && static_cast<unsigned char>(json_text[i + 1]) <= 0x9F;
    if (c1 || is_bidi_control(sequence)) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(utf8::code_point(sequence)));
      out += buffer;
    } else {
      out.append(sequence);
    }
    i += length;
  }
  return out;
}

// Newlines and tabs are escaped too, so the result stays on one line. A backslash is copied as it
// is, so the result is for display and cannot be decoded without ambiguity.
std::string visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) {
        append_byte_escape(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t length = utf8::sequence_length(text.substr(i));
    // Only one byte is consumed, so decoding resumes at the next one: a cut-off E2 82 becomes
    // \xe2\x82.
    if (length == 0) {
      append_byte_escape(out, c);
      ++i;
      continue;
    }
    // U+0080..U+009F, the C1 controls, are the two bytes C2 80..C2 9F.
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (c == 0xC2 && second <= 0x9F) {
      char buffer[12];
      std::snprintf(buffer, sizeof buffer, "\\u{%02x}", second);
      out += buffer;
    } else if (is_bidi_control(text.substr(i, length))) {
      char buffer[12];
      std::snprintf(buffer, sizeof buffer, "\\u{%04x}",
                    static_cast<unsigned>(utf8::code_point(text.substr(i, length))));
      out += buffer;
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace zelvane_core::term
