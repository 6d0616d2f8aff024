// `zelvane status --json`: the account summary as one JSON object for scripts.
#pragma once

#include "api_client/session.hpp"

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>

#include "zelvane_cli/error.hpp"
#include "zelvane_cli/traits.hpp"

namespace zelvane_cli::commands::status {

// Prints exactly one line to standard output: {"logged_in":false} without a
// credentials file, else {"logged_in":true,"email":...,"plan":...,
// "renews_on":...,"domains":[...]}. Nothing is printed when it fails; the
// error is returned as the text form returns it.
boost::asio::awaitable<std::expected<void, error::Error>> status_json_command(traits::ApiClientTrait& api,
                                                                              const api_client::Session& session);

// The RFC 3339 full-date ("2026-03-05") of `expires` in the local time zone,
// the same day the text form shows, or nothing when it does not parse.
std::optional<std::string> renewal_full_date(const std::string& expires);

}  // namespace zelvane_cli::commands::status
