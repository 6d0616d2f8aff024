// Runs the one command the command line chose.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "api_client/client.hpp"
#include "zelvane_cli/cli.hpp"
#include "zelvane_cli/error.hpp"

namespace zelvane_cli {

// Runs `cli`'s command to completion with the process's API client. Some
// mirror paths end the process themselves with status 1 or 101.
boost::asio::awaitable<std::expected<void, error::Error>> dispatch(cli::Cli cli, api_client::ApiClient& client);

// The mirror front end: session check, port prompt, domain choice, tunnel
// host, then the mirror command.
boost::asio::awaitable<std::expected<void, error::Error>> dispatch_mirror(cli::Mirror args,
                                                                          api_client::ApiClient& client,
                                                                          const api_client::Session& session);

}  // namespace zelvane_cli
