// Colour decisions by NO_COLOR / CLICOLOR / CLICOLOR_FORCE and isatty.
#include "zelvane_core/term.hpp"

#include <unistd.h>

#include "zelvane_core/env.hpp"

namespace zelvane_core::term {

bool is_terminal(Stream stream) { return ::isatty(stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO) == 1; }

bool colour_enabled(Stream stream) {
  if (auto no_colour = env::get("NO_COLOR"); no_colour && !no_colour->empty()) return false;
  if (auto force = env::get("CLICOLOR_FORCE"); force && !force->empty() && *force != "0") return true;
  if (auto clicolor = env::get("CLICOLOR"); clicolor && *clicolor == "0") return false;
  return is_terminal(stream);
}

std::string paint(std::string_view text, Style style, Stream stream) {
  if (!colour_enabled(stream)) return std::string(text);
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
  out += "\x1b[0m";
  return out;
}

}  // namespace zelvane_core::term
