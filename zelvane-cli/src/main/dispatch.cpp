// Dispatch of the parsed command line to the commands.
#include "zelvane_cli/dispatch.hpp"

#include "zelvane_cli/api_client_adapter.hpp"
#include "zelvane_cli/commands/config_check.hpp"
#include "zelvane_cli/commands/login.hpp"
#include "zelvane_cli/commands/logout.hpp"
#include "zelvane_cli/commands/service.hpp"
#include "zelvane_cli/commands/status.hpp"
#include "zelvane_cli/commands/status_json.hpp"
#include "zelvane_cli/update.hpp"
#include "zelvane_core/term.hpp"

#include <fmt/format.h>

namespace zelvane_cli {

boost::asio::awaitable<std::expected<void, error::Error>> dispatch(cli::Cli cli, api_client::ApiClient& client) {
  if (std::holds_alternative<cli::Update>(cli.command)) co_return co_await update::update_command();
  if (const auto* check = std::get_if<cli::ConfigCheck>(&cli.command))
    co_return commands::config_check::config_check_command(check->config);
  if (const auto* install = std::get_if<cli::ServiceInstall>(&cli.command))
    co_return commands::service::install_command(install->config, install->force);
  if (std::holds_alternative<cli::ServiceUninstall>(cli.command)) co_return commands::service::uninstall_command();
  // Every other command works on the stored session: read once, here, and
  // handed on as a value, from a folder that only this user can change.
  if (auto secured = api_client::session::secure_app_folder(); !secured) {
    fmt::print(stderr, "Error: {}\n", zelvane_core::term::visible(secured.error()));
    co_return std::unexpected(error::Error::exit(1));
  }
  const auto session = co_await api_client::Session::load();
  traits::ApiClientAdapter api(client, session);
  if (std::holds_alternative<cli::Login>(cli.command)) co_return co_await commands::login::login_command(api, session);
  if (std::holds_alternative<cli::Logout>(cli.command)) {
    co_return co_await commands::logout::logout_command(api, session);
  }
  if (const auto* status = std::get_if<cli::Status>(&cli.command)) {
    if (status->json) co_return co_await commands::status::status_json_command(api, session);
    co_return co_await commands::status::status_command(api, session);
  }
  if (std::holds_alternative<cli::Up>(cli.command))
    co_return co_await dispatch_up(std::get<cli::Up>(std::move(cli.command)), client, session);
  co_return co_await dispatch_mirror(std::get<cli::Mirror>(std::move(cli.command)), client, session);
}

}  // namespace zelvane_cli
