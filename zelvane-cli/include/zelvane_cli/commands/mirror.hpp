// `zelvane mirror`: publish one local port under one domain until the tunnel ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "zelvane_cli/error.hpp"

namespace zelvane_cli::commands::mirror {

inline constexpr const char* k_local_host = "127.0.0.1";

// Checks the stored credentials and CA, has a certificate issued when the
// domain has none, connects the tunnel (retrying a fresh certificate that the
// server still calls expired), prints the banner and serves connections.
// `proxy` is the --proxy text, handed to the tunnel client as it is.
boost::asio::awaitable<std::expected<void, error::Error>> mirror_command(
    std::optional<std::string> tunnel_host, std::uint16_t local_port, std::string domain,
    std::optional<std::uint16_t> requested_port, std::optional<std::string> proxy = std::nullopt);

// The four banner lines printed once the tunnel is up.
std::string banner(std::uint16_t local_port, const std::string& domain);

}  // namespace zelvane_cli::commands::mirror
