// File operations run on the blocking pool, for coroutines.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <string>

#include "zelvane_core/error.hpp"

namespace zelvane_core::files {

// read_file on the blocking pool.
boost::asio::awaitable<std::expected<std::string, error::IoError>> read_file_async(std::filesystem::path path);
// write_file_atomic on the blocking pool.
boost::asio::awaitable<std::expected<void, error::IoError>> write_file_atomic_async(std::filesystem::path path,
                                                                                    std::string data,
                                                                                    unsigned mode = 0644);
// True when `path` exists (a failed check counts as missing).
boost::asio::awaitable<bool> exists_async(std::filesystem::path path);
// Removes `path` with everything in it, ignoring every error.
boost::asio::awaitable<void> remove_all_async(std::filesystem::path path);

}  // namespace zelvane_core::files
