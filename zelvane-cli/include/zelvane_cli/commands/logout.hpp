// `zelvane logout`: revoke the session and remove all local account data.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "zelvane_cli/error.hpp"
#include "zelvane_cli/traits.hpp"

namespace zelvane_cli::commands::logout {

// Revokes through api.logout(), then removes the application folder.
boost::asio::awaitable<std::expected<void, error::Error>> logout_command(traits::ApiClientTrait& api);

}  // namespace zelvane_cli::commands::logout
