// The logout command: revoke, then remove the whole application folder.
#include "zelvane_cli/commands/logout.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "zelvane_core/async.hpp"
#include "zelvane_core/dirs.hpp"

namespace zelvane_cli::commands::logout {
using error::Error;
namespace fs = std::filesystem;

boost::asio::awaitable<std::expected<void, Error>> logout_command(traits::ApiClientTrait& api) {
  if (const auto config = zelvane_core::dirs::config_dir()) {
    const auto path = *config / "zelvane" / "credentials.json";
    const bool present = co_await zelvane_core::async::run_blocking([path] {
      std::error_code ec;
      return fs::exists(path, ec) && !ec;
    });
    if (!present) {
      fmt::print("You are not logged in. To login, run `zelvane login`.\n");
      co_return std::expected<void, Error>{};
    }
  }
  auto revoked = co_await api.logout();
  if (!revoked) co_return std::unexpected(std::move(revoked.error()));
  fmt::print("Cleaning up local data...\n");
  std::fflush(stdout);
  if (const auto config = zelvane_core::dirs::config_dir()) {
    const auto app_dir = *config / "zelvane";
    co_await zelvane_core::async::run_blocking([app_dir] {
      std::error_code ec;
      fs::remove_all(app_dir, ec);  // already gone or not removable: nothing more to do
      return 0;
    });
  }
  fmt::print("✅ Logged out\n");
  co_return std::expected<void, Error>{};
}

}  // namespace zelvane_cli::commands::logout
