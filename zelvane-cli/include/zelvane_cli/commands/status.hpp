// `zelvane status`: who is logged in, the plan, the renewal date, the domains.
#pragma once

#include "api_client/session.hpp"

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "zelvane_cli/error.hpp"
#include "zelvane_cli/traits.hpp"

namespace zelvane_cli::commands::status {

// Prints the account summary from credentials.json and the domain list.
boost::asio::awaitable<std::expected<void, error::Error>> status_command(traits::ApiClientTrait& api,
                                                                         const api_client::Session& session);

// The RFC 3339 `expires` in the local time zone as strftime's `format`, or
// nothing when it does not parse or formats to nothing.
std::optional<std::string> local_date(const std::string& expires, const char* format);

// "%B %d, %Y" of the RFC 3339 `expires` in the local time zone, or nothing
// when it does not parse.
std::optional<std::string> renewal_date(const std::string& expires);

}  // namespace zelvane_cli::commands::status
