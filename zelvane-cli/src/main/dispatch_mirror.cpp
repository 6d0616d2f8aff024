// The mirror front end: everything between the command line and the mirror
// command. Its failure paths print their own message and return an Exit error
// with their status, which main turns into the process exit.
#include <fmt/format.h>

#include <filesystem>

#include "api_client/auth.hpp"
#include "api_client/domains.hpp"
#include "dravik_lib/proxy.hpp"
#include "zelvane_cli/commands/logout.hpp"
#include "zelvane_cli/commands/mirror.hpp"
#include "zelvane_cli/commands/tunnel_limits.hpp"
#include "zelvane_cli/dispatch.hpp"
#include "zelvane_cli/prompt.hpp"
#include "zelvane_core/async.hpp"
#include "zelvane_core/async_files.hpp"
#include "zelvane_core/env.hpp"
#include "zelvane_core/files.hpp"
#include "zelvane_core/term.hpp"

namespace zelvane_cli {
namespace {

using error::Error;

// --proxy carries a password.
constexpr const char* k_proxy_password_warning =
    "Warning: the --proxy URL holds a password, which every local user can read in the process list; set it in "
    "HTTPS_PROXY or ALL_PROXY instead\n";

// A mirror that cannot start: its one line, then the exit with status 1.
std::unexpected<Error> failed_to_start(const Error& error) {
  fmt::print(stderr, "Failed to start mirror: {}\n", zelvane_core::term::visible(error.display()));
  return std::unexpected(Error::exit(1));
}

}  // namespace

// The stored session, checked locally; when it is gone or expired, the user is
// told, the session is revoked and the local data removed, and the result is
// the exit with status 1.
boost::asio::awaitable<std::expected<void, error::Error>> check_session(api_client::ApiClient& client,
                                                                        const api_client::Session& session) {
  auto current = api_client::ApiClient::validate_session(session);
  if (current) co_return std::expected<void, error::Error>{};
  fmt::print(stderr, "Your session has expired or been revoked: {}. Please run `zelvane login`.\n",
             current.error().display());
  // The revoke's notices only: a failure or the service's answer changes nothing here.
  if (auto revoked = co_await api_client::auth::logout(client, session)) {
    commands::logout::print_revoke_notice(*revoked);
  }
  if (!session.dir().empty()) co_await zelvane_core::files::remove_all_async(session.dir());
  co_return std::unexpected(error::Error::exit(1));
}

// The check between reconnect attempts: the session as it is on disk now, so
// that a logout or an expiry while the tunnel was down ends the mirror.
boost::asio::awaitable<std::expected<void, error::Error>> recheck_session(api_client::ApiClient& client) {
  auto now_stored = co_await api_client::Session::load();
  co_return co_await check_session(client, now_stored);
}

boost::asio::awaitable<std::expected<void, error::Error>> dispatch_mirror(cli::Mirror args,
                                                                          api_client::ApiClient& client,
                                                                          const api_client::Session& session) {
  // The tunnel's limits: a bad figure is refused before anything is asked or dialled.
  auto limits = commands::tunnel::limits_from_environment();
  if (!limits) {
    fmt::print(stderr, "{}\n", limits.error());
    co_return std::unexpected(Error::exit(1));
  }

  // A password on the command line is readable by every local user for as
  // long as the process runs; the environment is the place for it.
  if (args.proxy) {
    if (auto url = dravik_lib::proxy::parse_url(*args.proxy); url && !url->password.empty()) {
      fmt::print(stderr, "{}", k_proxy_password_warning);
      zelvane_core::files::secure_wipe(url->password);
    }
  }

  // 1. The stored session, checked locally before anything is asked.
  if (auto current = co_await check_session(client, session); !current) co_return current;

  // 2. The port.
  std::uint16_t port = 0;
  if (args.port) {
    port = *args.port;
  } else {
    auto ask_port = [] { return prompt::input_port("Local port to expose"); };
    auto entered = co_await zelvane_core::async::run_blocking(std::move(ask_port));
    if (!entered) {
      fmt::print(stderr, "Failed to read port: {}\n", entered.error());
      co_return std::unexpected(Error::exit(101));
    }
    port = *entered;
  }

  // 3. The domain, validated here, where it enters: nothing is issued or
  // dialled for a name the certificate folder or the TLS server name refuses.
  std::string domain;
  if (args.domain) {
    domain = *args.domain;
  } else {
    auto domains = co_await api_client::domains::list_domains(client, session);
    if (!domains) {
      fmt::print(stderr, "Failed to list domains: {}. Please ensure you are logged in and have registered domains.\n",
                 zelvane_core::term::visible(domains.error().display()));
      co_return std::unexpected(Error::exit(1));
    }
    if (domains->empty()) {
      fmt::print(stderr, "No registered domains found. Please login or use the dashboard to register a domain.\n");
      co_return std::unexpected(Error::exit(1));
    }
    std::vector<std::string> names;
    for (const auto& d : *domains) names.push_back(zelvane_core::term::visible(d.name));
    auto ask_domain = [names] { return prompt::select("Select domain to mirror", names); };
    auto chosen = co_await zelvane_core::async::run_blocking(std::move(ask_domain));
    if (!chosen) {
      fmt::print(stderr, "Domain selection failed: {}\n", chosen.error());
      co_return std::unexpected(Error::exit(101));
    }
    domain = (*domains)[*chosen].name;
  }
  auto valid_domain = zelvane_core::domain::Domain::parse(domain);
  if (!valid_domain) co_return failed_to_start(Error(valid_domain.error()));

  // 4. The tunnel host: --host, else MIRROR_HOST (even when empty), else none.
  std::optional<std::string> host = args.host;
  if (!host) host = zelvane_core::env::get_unicode("MIRROR_HOST");

  // 5-6. The mirror itself.
  commands::mirror::Settings settings;
  settings.reconnect = args.reconnect;
  limits->apply(settings.tunnel, settings.limits);
  settings.tunnel.pool = args.pool;
  settings.proxy = {args.proxy, commands::tunnel::inherited_environment()};
  settings.observe.metrics = args.metrics;
  settings.observe.access_log = args.access_log;
  if (args.metrics_idle_timeout) settings.observe.idle_timeout = *args.metrics_idle_timeout;
  settings.live_view = !args.plain && zelvane_core::term::is_terminal(zelvane_core::term::Stream::out);
  settings.colour = zelvane_core::term::colour_enabled(zelvane_core::term::Stream::out);
  auto* api = &client;
  settings.check_session = [api] { return recheck_session(*api); };
  auto mirrored = co_await commands::mirror::mirror_command(session, host, port, std::move(*valid_domain),
                                                            std::uint16_t{0}, std::move(settings));
  if (!mirrored) {
    if (mirrored.error().exit_status()) co_return mirrored;  // printed its own message
    co_return failed_to_start(mirrored.error());
  }
  co_return std::expected<void, error::Error>{};
}

}  // namespace zelvane_cli
