// Where the client's certificate material lives: the application folder,
// ca.pem, and certs/<domain>/{cert.pem,private.key}; saving a domain's pair.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "mtls_utils/error.hpp"

namespace mtls_utils::storage {

// File names inside the application folder and a domain's folder.
inline constexpr std::string_view k_app_folder = "zelvane";
inline constexpr std::string_view k_certs_folder = "certs";
inline constexpr std::string_view k_ca_file = "ca.pem";
inline constexpr std::string_view k_cert_file = "cert.pem";
inline constexpr std::string_view k_key_file = "private.key";

// The application folder: the per-user configuration folder plus "zelvane".
std::expected<std::filesystem::path, error::Error> get_app_dir();

// The folder of `domain`'s certificate and key; creates nothing. A domain that
// cannot be one folder name (empty, ".", "..", a separator or NUL) is refused.
std::expected<std::filesystem::path, error::Error> get_cert_dir(std::string_view domain);

// The path of ca.pem in the application folder; creates nothing.
std::expected<std::filesystem::path, error::Error> get_ca_cert_path();

// True when both cert.pem and private.key of `domain` exist (symbolic links followed).
bool certs_exist_for_domain(std::string_view domain);

// Writes `domain`'s private.key (owner-only from creation) and cert.pem byte for
// byte, creating the folders. Each file is replaced whole or not at all, and
// when cert.pem cannot be written the previous private.key is put back.
std::expected<void, error::Error> save_mtls_files(std::string_view domain, std::string_view key_pem,
                                                  std::string_view cert_pem);

}  // namespace mtls_utils::storage

namespace mtls_utils {
using storage::certs_exist_for_domain;
using storage::get_app_dir;
using storage::get_ca_cert_path;
using storage::get_cert_dir;
using storage::save_mtls_files;
}  // namespace mtls_utils
