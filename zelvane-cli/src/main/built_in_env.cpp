// The built-in environment text and its line rules.
#include "zelvane_cli/built_in_env.hpp"

#include "zelvane_core/env.hpp"

namespace zelvane {

// Supplies default settings as KEY=value lines made from compile-time values, and loads them into
// the process environment through a small line parser. The text is built on the first call and
// lives until the program ends, so the returned reference stays valid.
const std::string& built_in_env_text() {
  static const std::string text = std::string("ZELVANE_API_URL=") + ZELVANE_DEFAULT_API_URL + "\n" +
                                  "ZELVANE_FE_URL=" + ZELVANE_DEFAULT_FE_URL + "\n" +
                                  "ZELVANE_CLI_DEVICE=" + ZELVANE_DEFAULT_CLI_DEVICE + "\n" + "\n" +
                                  "MIRROR_HOST=" + ZELVANE_DEFAULT_MIRROR_HOST;
  return text;
}

void apply_env_text(const std::string& text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto first = line.find_first_not_of(" \t\r\n\v\f");
    const auto final = line.find_last_not_of(" \t\r\n\v\f");
    line = first == std::string::npos ? std::string() : line.substr(first, final - first + 1);
    if (!line.empty() && line[0] != '#') {
      const auto eq = line.find('=');
      // Splits at the first '=', so "A=b=c" sets A to "b=c"; a line without '=' is skipped.
      if (eq != std::string::npos) zelvane_core::env::set(line.substr(0, eq), line.substr(eq + 1));
    }
    // The final line needs no newline: it is handled like the others before the loop ends here.
    if (last) break;
    start = end + 1;
  }
}

void load_built_in_env() {
  apply_env_text(built_in_env_text());
}

}  // namespace zelvane
