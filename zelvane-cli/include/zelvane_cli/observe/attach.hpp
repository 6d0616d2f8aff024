// Turning observation on for a command: the access log and the admin address
// as the user asked for them, and one watch per supervised tunnel.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "dravik_lib/options.hpp"
#include "zelvane_cli/commands/tunnel_supervisor.hpp"
#include "zelvane_cli/observe/observatory.hpp"

namespace zelvane_cli::observe {

struct ObserveSettings {
  std::optional<std::string> metrics;                                // ADDR:PORT of the admin address
  std::optional<std::string> access_log;                             // a file, or "-" for standard output
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(10)};  // the admin address's idle limit
};

// Opens the access log (reopened on SIGHUP) and binds the admin address as
// asked, printing where it listens (and a warning for an address other
// machines can reach). Nothing (nullptr) when neither is asked for.
std::expected<std::shared_ptr<Observatory>, std::string> start_observing(boost::asio::any_io_executor executor,
                                                                         const ObserveSettings& settings);

// Watches a tunnel that `options` will serve: the watch becomes its
// connection observer, and it gets stats when it has none.
std::shared_ptr<TunnelWatch> watch_tunnel(Observatory& observatory, const commands::tunnel::Target& target,
                                          dravik_lib::client::Options& options);

// The watch reads its tunnel's state from `supervisor` from now on.
void follow_supervisor(TunnelWatch& watch, const std::shared_ptr<commands::tunnel::TunnelSupervisor>& supervisor);

}  // namespace zelvane_cli::observe
