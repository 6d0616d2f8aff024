// The session files in the application folder: where they live, the stored
// form of credentials.json and crash-safe writes. The one reader is
// api_client::session::Session.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "mtls_utils/storage.hpp"
#include "zelvane_core/error.hpp"

namespace api_client::credentials {

inline constexpr std::string_view k_credentials_file = "credentials.json";
inline constexpr std::string_view k_ca_file = mtls_utils::storage::k_ca_file;

// The application folder (per-user configuration folder + "zelvane"), or
// nothing when the configuration folder cannot be determined. Creates nothing.
std::optional<std::filesystem::path> app_dir();

// The stored text form: two-space indentation, keys in byte order at every
// level, no newline at the end.
std::string stored_form(const nlohmann::json& value);

// Replaces credentials.json in `dir` atomically with the stored form, owner-only (0600).
std::expected<void, zelvane_core::error::IoError> write_credentials(const std::filesystem::path& dir,
                                                                    const nlohmann::json& value);

// Replaces ca.pem in `dir` atomically with `pem` exactly as given.
std::expected<void, zelvane_core::error::IoError> write_ca_pem(const std::filesystem::path& dir, std::string_view pem);

// `value[key]` when `value` is an object holding `key`, else nothing.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key);

}  // namespace api_client::credentials
