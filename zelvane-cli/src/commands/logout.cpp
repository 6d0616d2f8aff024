// The logout command: revoke, then remove the whole application folder.
#include "zelvane_cli/commands/logout.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "api_client/credentials.hpp"
#include "zelvane_core/async_files.hpp"
#include "zelvane_core/dirs.hpp"

namespace zelvane_cli::commands::logout {
using error::Error;
namespace fs = std::filesystem;

boost::asio::awaitable<std::expected<void, Error>> logout_command(traits::ApiClientTrait& api) {
  if (const auto app_dir = api_client::credentials::app_dir()) {
    const auto path = *app_dir / api_client::credentials::k_credentials_file;
    const bool present = co_await zelvane_core::files::exists_async(path);
    if (!present) {
      fmt::print("You are not logged in. To login, run `zelvane login`.\n");
      co_return std::expected<void, Error>{};
    }
  }
  auto revoked = co_await api.logout();
  if (!revoked) co_return std::unexpected(std::move(revoked.error()));
  fmt::print("Cleaning up local data...\n");
  std::fflush(stdout);
  if (const auto app_dir = api_client::credentials::app_dir()) {
    co_await zelvane_core::files::remove_all_async(*app_dir);  // a failure changes nothing here
  }
  fmt::print("✅ Logged out\n");
  co_return std::expected<void, Error>{};
}

}  // namespace zelvane_cli::commands::logout
