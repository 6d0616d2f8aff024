// `zelvane service install` / `uninstall`: the systemd user unit that runs
// `zelvane up` on the file the user checked, with the environment they had.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zelvane_cli/error.hpp"

namespace zelvane_cli::commands::service {

// The variables zelvane reads whose values the service must see as well.
const std::vector<std::string>& environment_names();

// The unit's text: `executable` and `config` absolute, `environment` as
// NAME=VALUE pairs. Nothing when a value cannot be written in a unit (a line
// feed in it, for instance): the text says which.
std::expected<std::string, std::string> unit_text(const std::filesystem::path& executable,
                                                  const std::filesystem::path& config,
                                                  const std::vector<std::pair<std::string, std::string>>& environment,
                                                  std::chrono::seconds drain_timeout);

// ~/.config/systemd/user/zelvane.service (in $XDG_CONFIG_HOME when set).
std::optional<std::filesystem::path> unit_path();

// Validates the file, writes the unit (refusing to replace one without
// `force`) and prints the next commands.
std::expected<void, error::Error> install_command(const std::optional<std::string>& config, bool force);

// Removes the unit and its enablement link, and prints how to stop a running one.
std::expected<void, error::Error> uninstall_command();

}  // namespace zelvane_cli::commands::service
