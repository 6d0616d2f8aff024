// Runs the one command the command line chose.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "zelvane_cli/cli.hpp"
#include "zelvane_cli/error.hpp"

namespace zelvane_cli {

// Runs `cli`'s command to completion. Some mirror paths end the process
// themselves with status 1 or 101.
boost::asio::awaitable<std::expected<void, error::Error>> dispatch(cli::Cli cli);

}  // namespace zelvane_cli
