// `zelvane config check`: validates the file of `zelvane up` without connecting.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "zelvane_cli/config.hpp"
#include "zelvane_cli/error.hpp"

namespace zelvane_cli::commands::config_check {

// Reads the file that `up` would read (`config` from -c/--config): one line
// per tunnel on standard output, or the refusal's lines on standard error and
// the exit with status 1.
std::expected<void, error::Error> config_check_command(const std::optional<std::string>& config);

// Loads the file at `given` (or the default path), printing a refusal on
// standard error: the shared first step of `config check`, `up` and `service
// install`.
std::expected<config::File, error::Error> load_or_report(const std::optional<std::string>& given);

// "web  app.example -> 127.0.0.1:3000", names padded to the longest.
std::string describe(const config::File& file);

}  // namespace zelvane_cli::commands::config_check
