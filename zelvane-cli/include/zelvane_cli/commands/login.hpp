// `zelvane login`: the device login, unless a session is already stored.
#pragma once

#include "api_client/session.hpp"

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "zelvane_cli/error.hpp"
#include "zelvane_cli/traits.hpp"

namespace zelvane_cli::commands::login {

// Shows the status when credentials.json exists, otherwise runs the device
// login through `api`: shows the code, opens the approval page in the
// browser, and waits for the approval.
boost::asio::awaitable<std::expected<void, error::Error>> login_command(traits::ApiClientTrait& api,
                                                                        const api_client::Session& session);

}  // namespace zelvane_cli::commands::login
