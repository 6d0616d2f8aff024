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

// The stored session, checked locally; when it is gone or expired, the user is
// told, the session is revoked and the local data removed, and the result is
// the exit with status 1. Shared by mirror and up.
boost::asio::awaitable<std::expected<void, error::Error>> check_session(api_client::ApiClient& client,
                                                                        const api_client::Session& session);
// The same check on the session as it is on disk now (between reconnect attempts).
boost::asio::awaitable<std::expected<void, error::Error>> recheck_session(api_client::ApiClient& client);

// `zelvane up`: every tunnel of the file in one process.
boost::asio::awaitable<std::expected<void, error::Error>> dispatch_up(cli::Up args, api_client::ApiClient& client,
                                                                      const api_client::Session& session);

// The mirror front end: session check, port prompt, domain choice, tunnel
// host, then the mirror command.
boost::asio::awaitable<std::expected<void, error::Error>> dispatch_mirror(cli::Mirror args,
                                                                          api_client::ApiClient& client,
                                                                          const api_client::Session& session);

}  // namespace zelvane_cli
