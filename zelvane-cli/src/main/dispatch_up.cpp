// The up front end: the file, the session check as mirror does it, the stored
// session, the account's domains (listed once), then the runner.
#include <fmt/format.h>

#include <set>

#include "api_client/domains.hpp"
#include "zelvane_cli/commands/config_check.hpp"
#include "zelvane_cli/commands/mirror.hpp"
#include "zelvane_cli/commands/up.hpp"
#include "zelvane_cli/dispatch.hpp"
#include "zelvane_core/env.hpp"
#include "zelvane_core/term.hpp"

namespace zelvane_cli {
namespace {

using error::Error;

// The line mirror prints when the domain list cannot be had.
std::string list_failed(const std::string& reason) {
  return fmt::format("Failed to list domains: {}. Please ensure you are logged in and have registered domains.",
                     zelvane_core::term::visible(reason));
}

// The account's domain names, or the line that says why there are none.
boost::asio::awaitable<std::expected<std::set<std::string>, std::string>> account_domains(
    const api_client::ApiClient& client, const api_client::Session& session) {
  auto domains = co_await api_client::domains::list_domains(client, session);
  if (!domains) co_return std::unexpected(list_failed(domains.error().display()));
  std::set<std::string> names;
  for (const auto& domain : *domains) names.insert(domain.name);
  co_return names;
}

// Refuses, naming each, the tunnels whose domain is not on the account.
boost::asio::awaitable<std::expected<void, std::vector<std::string>>> check_domains(
    const api_client::ApiClient& client, const api_client::Session& session, std::vector<config::TunnelEntry> tunnels) {
  auto names = co_await account_domains(client, session);
  if (!names) co_return std::unexpected(std::vector<std::string>{names.error()});
  std::vector<std::string> refused;
  for (const auto& tunnel : tunnels) {
    if (names->contains(tunnel.domain.text())) continue;
    refused.push_back(fmt::format("Tunnel '{}': the domain '{}' is not registered to your account",
                                  zelvane_core::term::visible(tunnel.name), tunnel.domain.text()));
  }
  if (!refused.empty()) co_return std::unexpected(std::move(refused));
  co_return std::expected<void, std::vector<std::string>>{};
}

// A reload checks against the session as it is on disk then.
boost::asio::awaitable<std::expected<void, std::vector<std::string>>> recheck_domains(
    const api_client::ApiClient* client, std::vector<config::TunnelEntry> tunnels) {
  const auto now_stored = co_await api_client::Session::load();
  co_return co_await check_domains(*client, now_stored, std::move(tunnels));
}

}  // namespace

boost::asio::awaitable<std::expected<void, error::Error>> dispatch_up(cli::Up args, api_client::ApiClient& client,
                                                                      const api_client::Session& session) {
  // The file first: a bad file is refused before anything else happens.
  auto file = commands::config_check::load_or_report(args.config);
  if (!file) co_return std::unexpected(std::move(file.error()));
  auto limits = commands::tunnel::limits_from_environment();
  if (!limits) {
    fmt::print(stderr, "{}\n", limits.error());
    co_return std::unexpected(Error::exit(1));
  }
  auto selected = commands::up::select(*file, args.names);
  if (!selected) {
    fmt::print(stderr, "{}\n", selected.error());
    co_return std::unexpected(Error::exit(1));
  }

  if (auto current = co_await check_session(client, session); !current) co_return current;

  auto account = commands::mirror::load_account(session);
  if (!account) {
    fmt::print(stderr, "Failed to start up: {}\n", zelvane_core::term::visible(account.error().display()));
    co_return std::unexpected(Error::exit(1));
  }

  // Every tunnel's domain is checked against the account before anything connects.
  auto checked = co_await check_domains(client, session, *selected);
  if (!checked) {
    for (const auto& line : checked.error()) fmt::print(stderr, "{}\n", line);
    co_return std::unexpected(Error::exit(1));
  }

  commands::up::Settings settings;
  settings.file = std::move(*file);
  settings.environment_limits = std::move(*limits);
  settings.names = std::move(args.names);
  settings.host = std::move(args.host);
  settings.environment_host = zelvane_core::env::get_unicode("MIRROR_HOST");
  settings.proxy = std::move(args.proxy);
  if (args.drain_timeout) settings.drain_timeout = std::chrono::seconds(*args.drain_timeout);
  // The admin address and the access log: the flags win over the file.
  settings.observe.metrics = args.metrics ? args.metrics : settings.file.metrics;
  settings.observe.access_log = args.access_log ? args.access_log : settings.file.access_log;
  if (args.metrics_idle_timeout) settings.observe.idle_timeout = *args.metrics_idle_timeout;
  settings.live_view = !args.plain && zelvane_core::term::is_terminal(zelvane_core::term::Stream::out);
  settings.colour = zelvane_core::term::colour_enabled(zelvane_core::term::Stream::out);
  settings.account = std::move(*account);
  auto* api = &client;
  settings.check_session = [api] { return recheck_session(*api); };
  settings.check_domains = [api](std::vector<config::TunnelEntry> tunnels) {
    return recheck_domains(api, std::move(tunnels));
  };
  co_return co_await commands::up::up_command(std::move(settings));
}

}  // namespace zelvane_cli
