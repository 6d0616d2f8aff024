// The main task: the start-up steps in their fixed order, then one command.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <vector>

#include "zelvane_cli/error.hpp"

namespace zelvane {

// Update notice, crypto provider, built-in environment, .env, .env.local,
// command line, API client, command. Help, version, command-line errors and
// fatal start-up stops come back as an Exit error carrying their status, their
// text already printed.
boost::asio::awaitable<std::expected<void, zelvane_cli::error::Error>> main(std::vector<std::string> args);

// Loads and activates OpenSSL's default provider for the whole process.
bool install_default_crypto_provider();

}  // namespace zelvane
