// `zelvane logout`: revoke the session and remove all local account data.
#pragma once

#include "api_client/session.hpp"

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "api_client/auth.hpp"
#include "zelvane_cli/error.hpp"
#include "zelvane_cli/traits.hpp"

namespace zelvane_cli::commands::logout {

// Revokes through api.logout(), then removes the application folder.
boost::asio::awaitable<std::expected<void, error::Error>> logout_command(traits::ApiClientTrait& api,
                                                                         const api_client::Session& session);

// The notice a revoke leaves for the user: the missing-credentials line on
// stdout, or the service's refusal as a warning on stderr; nothing when the
// service revoked the session.
void print_revoke_notice(const api_client::auth::RevokeOutcome& outcome);

}  // namespace zelvane_cli::commands::logout
