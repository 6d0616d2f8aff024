// The environment defaults compiled into the program.
#pragma once

#include <string>

namespace zelvane {

// The built-in text: one NAME=VALUE per line, LF-separated, no final LF.
const std::string& built_in_env_text();

// Applies `text` by the built-in line rules: lines trimmed, empty and "#"
// lines skipped, split at the first "=", every value replacing the current one.
void apply_env_text(const std::string& text);

// Applies the built-in text to the process environment.
void load_built_in_env();

}  // namespace zelvane
