// Shell completion scripts generated from the command definition.
#pragma once

#include <string>

namespace zelvane_cli::completions {

// The completion script for "bash", "zsh" or "fish"; empty for other shells.
std::string generate(const std::string& shell);

}  // namespace zelvane_cli::completions
