// Having a client certificate issued for a domain that has none on disk.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "zelvane_cli/error.hpp"
#include "zelvane_cli/models.hpp"
#include "zelvane_core/domain.hpp"

namespace zelvane_cli::commands::provision {

// Makes a key and CSR for `domain` (already validated where it entered), posts them to the issuance endpoint with the
// bearer token, stores the certificate and key, refreshes ca.pem when the reply carries one, prints the saved line and
// waits `pause` (2 seconds unless the tunnel's limits say otherwise).
boost::asio::awaitable<std::expected<void, error::Error>> provision_certificate(
    models::StoredCreds creds, zelvane_core::domain::Domain domain, std::filesystem::path app_dir,
    std::chrono::milliseconds pause = std::chrono::seconds(2));

// The request body: {"csr":...,"domain":...} in that order, compact.
std::string request_body(const std::string& csr_pem, const std::string& domain);

}  // namespace zelvane_cli::commands::provision
