// The login command: status when already logged in, else the device login.
#include "zelvane_cli/commands/login.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "zelvane_cli/commands/status.hpp"
#include "api_client/credentials.hpp"
#include "zelvane_core/async_files.hpp"
#include "zelvane_core/dirs.hpp"
#include "zelvane_core/term.hpp"

namespace zelvane_cli::commands::login {
using error::Error;

boost::asio::awaitable<std::expected<void, Error>> login_command(traits::ApiClientTrait& api) {
  bool logged_in = false;
  if (const auto app_dir = api_client::credentials::app_dir()) {
    const auto path = *app_dir / api_client::credentials::k_credentials_file;
    logged_in = co_await zelvane_core::files::exists_async(path);
  }
  if (logged_in) {
    fmt::print("✔ Already logged in!\n");
    std::fflush(stdout);
    auto shown = co_await status::status_command(api);
    if (!shown) {
      fmt::print(stderr,
                 "Warning: Could not display full status: {}. You might still be logged in.\n"
                 "If you encounter issues, try running `zelvane logout` first.\n",
                 zelvane_core::term::visible(shown.error().display()));
    } else {
      fmt::print("To login with a different account, please run `zelvane logout`.\n");
    }
    co_return std::expected<void, Error>{};
  }
  fmt::print("Initiating login...\n");
  std::fflush(stdout);
  co_return co_await api.login();
}

}  // namespace zelvane_cli::commands::login
