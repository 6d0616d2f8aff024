// The logout command: revoke, then remove the whole application folder.
#include "zelvane_cli/commands/logout.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "zelvane_core/async_files.hpp"
#include "zelvane_core/http.hpp"
#include "zelvane_core/term.hpp"

namespace zelvane_cli::commands::logout {
using error::Error;
namespace fs = std::filesystem;

// Ends a login in two stages: the API client revokes the session, then the application folder is
// deleted. A refusal by the server is only a warning and the cleaning goes on, while an error from
// the API call itself ends the command before that folder is touched. A session in the missing
// state skips both stages and still counts as success.
void print_revoke_notice(const api_client::auth::RevokeOutcome& outcome) {
  using Kind = api_client::auth::RevokeOutcome::Kind;
  switch (outcome.kind) {
    // Silent, since the command's own closing line reports the logout.
    case Kind::revoked: return;
    case Kind::no_credentials:
      fmt::print("No CLI credentials found; nothing to revoke.\n");
      std::fflush(stdout);
      return;
    case Kind::refused:
      // The reply is the service's text: control characters are made visible.
      fmt::print(stderr, "Warning: Server revoke failed (status {}): {}.\n",
                 zelvane_core::http::status_text(outcome.status), zelvane_core::term::visible(outcome.reply));
      std::fflush(stderr);
      return;
  }
}

boost::asio::awaitable<std::expected<void, Error>> logout_command(traits::ApiClientTrait& api,
                                                                  const api_client::Session& session) {
  // Only the missing state stops here; a session in another state still goes through the revoke
  // and the removal.
  if (session.state() == api_client::Session::State::missing) {
    fmt::print("You are not logged in. To login, run `zelvane login`.\n");
    co_return std::expected<void, Error>{};
  }
  auto revoked = co_await api.logout();
  if (!revoked) co_return std::unexpected(std::move(revoked.error()));
  print_revoke_notice(*revoked);
  fmt::print("Cleaning up local data...\n");
  std::fflush(stdout);
  if (!session.dir().empty()) {
    co_await zelvane_core::files::remove_all_async(session.dir());  // a failure changes nothing here
  }
  fmt::print("✅ Logged out\n");
  co_return std::expected<void, Error>{};
}

}  // namespace zelvane_cli::commands::logout
