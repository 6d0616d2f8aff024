// The mirror front end: everything between the command line and the mirror
// command, with the explicit exits of its failure paths.
#include <fmt/format.h>

#include <filesystem>

#include "api_client/auth.hpp"
#include "api_client/domains.hpp"
#include "zelvane_cli/commands/mirror.hpp"
#include "zelvane_cli/dispatch.hpp"
#include "zelvane_cli/process_exit.hpp"
#include "zelvane_cli/prompt.hpp"
#include "zelvane_core/async.hpp"
#include "zelvane_core/async_files.hpp"
#include "zelvane_core/dirs.hpp"
#include "zelvane_core/env.hpp"
#include "zelvane_core/term.hpp"

namespace zelvane_cli {

boost::asio::awaitable<std::expected<void, error::Error>> dispatch_mirror(cli::Mirror args,
                                                                          api_client::ApiClient& client) {
  // 1. The stored session, checked locally before anything is asked.
  auto session = co_await client.validate_session();
  if (!session) {
    fmt::print(stderr, "Your session has expired or been revoked: {}. Please run `zelvane login`.\n",
               session.error().display());
    co_await api_client::auth::logout(client);  // its own notices only; the outcome changes nothing here
    const auto config = zelvane_core::dirs::config_dir();
    if (!config) exit_process(1);
    co_await zelvane_core::files::remove_all_async(*config / "zelvane");
    exit_process(1);
  }

  // 2. The port.
  std::uint16_t port = 0;
  if (args.port) {
    port = *args.port;
  } else {
    auto ask_port = [] { return prompt::input_port("Local port to expose"); };
    auto entered = co_await zelvane_core::async::run_blocking(std::move(ask_port));
    if (!entered) {
      fmt::print(stderr, "Failed to read port: {}\n", entered.error());
      exit_process(101);
    }
    port = *entered;
  }

  // 3. The domain.
  std::string domain;
  if (args.domain) {
    domain = *args.domain;
  } else {
    auto token = co_await api_client::domains::load_cli_access_token();
    std::expected<std::vector<api_client::models::Domain>, api_client::error::Error> domains =
        std::unexpected(api_client::error::Error::other(""));
    if (token) {
      domains = co_await api_client::domains::list_domains(client);
    } else {
      domains = std::unexpected(std::move(token.error()));
    }
    if (!domains) {
      fmt::print(stderr,
                 "Failed to list domains: {}. Please ensure you are logged in and have registered domains.\n",
                 zelvane_core::term::visible(domains.error().display()));
      exit_process(1);
    }
    if (domains->empty()) {
      fmt::print(stderr, "No registered domains found. Please login or use the dashboard to register a domain.\n");
      exit_process(1);
    }
    std::vector<std::string> names;
    for (const auto& d : *domains) names.push_back(zelvane_core::term::visible(d.name));
    auto ask_domain = [names] { return prompt::select("Select domain to mirror", names); };
    auto chosen = co_await zelvane_core::async::run_blocking(std::move(ask_domain));
    if (!chosen) {
      fmt::print(stderr, "Domain selection failed: {}\n", chosen.error());
      exit_process(101);
    }
    domain = names[*chosen];
  }

  // 4. The tunnel host: --host, else MIRROR_HOST (even when empty), else none.
  std::optional<std::string> host = args.host;
  if (!host) host = zelvane_core::env::get_unicode("MIRROR_HOST");

  // 5-6. The mirror itself.
  auto mirrored = co_await commands::mirror::mirror_command(host, port, domain, std::uint16_t{0}, args.proxy);
  if (!mirrored) {
    fmt::print(stderr, "Failed to start mirror: {}\n", zelvane_core::term::visible(mirrored.error().display()));
    exit_process(1);
  }
  co_return std::expected<void, error::Error>{};
}

}  // namespace zelvane_cli
