// Per-user folders: configuration and cache, by the platform's conventions.
#pragma once

#include <filesystem>
#include <optional>

namespace zelvane_core::dirs {

// The user's home folder: $HOME when set and absolute, else the password database.
std::optional<std::filesystem::path> home_dir();
// macOS: ~/Library/Application Support; elsewhere $XDG_CONFIG_HOME or ~/.config.
std::optional<std::filesystem::path> config_dir();
// macOS: ~/Library/Caches; elsewhere $XDG_CACHE_HOME or ~/.cache.
std::optional<std::filesystem::path> cache_dir();

}  // namespace zelvane_core::dirs
