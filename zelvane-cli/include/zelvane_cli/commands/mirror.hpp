// `zelvane mirror`: publish one local port under one domain until the tunnel ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "api_client/session.hpp"
#include "dravik_lib/options.hpp"
#include "zelvane_cli/commands/tunnel_config.hpp"
#include "zelvane_cli/commands/tunnel_supervisor.hpp"
#include "zelvane_cli/error.hpp"
#include "zelvane_cli/observe/attach.hpp"
#include "zelvane_core/domain.hpp"

namespace zelvane_cli::commands::mirror {

inline constexpr const char* k_local_host = "127.0.0.1";

// How a mirror run behaves beyond its four inputs.
struct Settings {
  // Connect again, with backoff, whenever the tunnel ends or fails to come up.
  bool reconnect = false;
  // Keep a status line under the banner (standard output is a terminal, no --plain).
  bool live_view = false;
  // The status line may use colour (NO_COLOR unset).
  bool colour = false;
  // Checked before every reconnect attempt; its error (which has printed its
  // own message) ends the command.
  std::function<boost::asio::awaitable<std::expected<void, error::Error>>()> check_session;
  // The tunnel client's limits and bounds.
  dravik_lib::client::Options tunnel;
  // --proxy and the environment whose proxy variables count without it.
  tunnel::ProxySetting proxy;
  // The admin address and the access log (both off unless asked for).
  observe::ObserveSettings observe;
  // With reconnect: the backoff, when the tunnel counts as healthy again, and
  // how many certificates a server that keeps refusing them gets.
  ReconnectLimits limits;
};

// Checks the stored credentials (the session the command line's front end
// read) and CA, has a certificate issued when the
// domain has none, connects the tunnel (retrying a fresh certificate that the
// server still calls expired), prints the banner and serves connections.
boost::asio::awaitable<std::expected<void, error::Error>> mirror_command(
    const api_client::Session& session, std::optional<std::string> tunnel_host, std::uint16_t local_port,
    zelvane_core::domain::Domain domain, std::optional<std::uint16_t> requested_port, Settings settings = {});

// Reads the stored session and checks what a tunnel needs of it (the issuance
// endpoint, the user, ca.pem), as the first steps of mirror_command.
std::expected<tunnel::Account, error::Error> load_account(const api_client::Session& session);

// The four banner lines printed once the tunnel is up.
std::string banner(std::uint16_t local_port, const std::string& domain);

}  // namespace zelvane_cli::commands::mirror
