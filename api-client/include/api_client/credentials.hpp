// The session files in the application folder: where they live, the stored
// form of credentials.json, crash-safe writes, and the shared read steps of
// the untyped readers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api_client/stored_creds.hpp"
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

// What reading credentials.json found.
struct ReadOutcome {
  enum class Status { no_config_dir, missing, unreadable, read };
  Status status = Status::no_config_dir;
  std::filesystem::path dir;           // the application folder, when known
  std::string text;                    // the file's text when read
  zelvane_core::error::IoError error;  // the failure when unreadable
};

// Reads credentials.json from the application folder on the blocking pool.
boost::asio::awaitable<ReadOutcome> read_credentials_text();

// The shared first steps of validate_session and load_cli_access_token:
// folder, file and JSON parse, each failure with its message.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> read_credentials_json();

// credentials.json read by the one typed reader, each failure with its
// message ("Could not locate config directory", "Not logged in: no
// credentials found", "Failed to read credentials: ...", "Failed to parse
// credentials: ...").
boost::asio::awaitable<std::expected<models::StoredCreds, std::string>> read_stored_creds();

// `value[key]` when `value` is an object holding `key`, else nothing.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key);

}  // namespace api_client::credentials
