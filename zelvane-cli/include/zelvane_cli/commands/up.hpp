// `zelvane up`: every tunnel of the file in one process and one event loop,
// each supervised as `mirror --reconnect`, with drain on SIGINT/SIGTERM, reload
// on SIGHUP and the service manager kept informed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dravik_lib/options.hpp"
#include "zelvane_cli/commands/tunnel_limits.hpp"
#include "zelvane_cli/commands/tunnel_supervisor.hpp"
#include "zelvane_cli/config.hpp"
#include "zelvane_cli/error.hpp"
#include "zelvane_cli/observe/attach.hpp"

namespace zelvane_cli::commands::up {

// Refusal lines for tunnels whose domain the account does not have.
using DomainCheck = std::function<boost::asio::awaitable<std::expected<void, std::vector<std::string>>>(
    std::vector<config::TunnelEntry>)>;

struct Settings {
  config::File file;
  std::vector<std::string> names;                     // NAME...: empty runs every tunnel
  std::optional<std::string> host;                    // --host
  std::optional<std::string> environment_host;        // MIRROR_HOST, below the file's host
  std::optional<std::string> proxy;                   // --proxy
  std::optional<std::chrono::seconds> drain_timeout;  // --drain-timeout
  bool live_view = false;
  bool colour = false;
  tunnel::Account account;
  // Checked before every reconnect attempt, as mirror does.
  std::function<boost::asio::awaitable<std::expected<void, error::Error>>()> check_session;
  // Run on the tunnels that a reload adds or changes.
  DomainCheck check_domains;
  // Limits every tunnel starts from.
  dravik_lib::client::Options tunnel;
  // ZELVANE_TUNNEL_LIMITS, below the file's [limits] key by key.
  tunnel::Limits environment_limits;
  // The admin address and the access log (both off unless asked for).
  observe::ObserveSettings observe;
};

// Runs until drained (success), a second signal (success), the session ends
// (its message printed; exit 1) or no tunnel is left (exit 1).
boost::asio::awaitable<std::expected<void, error::Error>> up_command(Settings settings);

// The tunnels of `file` that `names` selects (all when empty), or the line
// that refuses a name the file does not have.
std::expected<std::vector<config::TunnelEntry>, std::string> select(const config::File& file,
                                                                    const std::vector<std::string>& names);

}  // namespace zelvane_cli::commands::up
