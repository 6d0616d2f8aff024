// Whole-file reads and crash-safe whole-file writes.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "zelvane_core/error.hpp"

namespace zelvane_core::files {

// Reads the whole file.
std::expected<std::string, error::IoError> read_file(const std::filesystem::path& path);

// Writes `data` to `path` whole or not at all: a temporary file in the same
// folder, given exactly `mode` whatever the umask, is written, synced and
// renamed over `path`. On any failure the old file is left untouched.
std::expected<void, error::IoError> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                                      mode_t mode = 0644);

// Creates `path` and every missing parent as folders of mode 0700, whatever
// the umask, so no other local user can list them or put files in them. Folders
// that exist already are left as they are.
std::expected<void, error::IoError> create_private_folders(const std::filesystem::path& path);

// Overwrites `data` with zeros in a way the optimiser keeps.
void secure_wipe(std::string& data);

}  // namespace zelvane_core::files
