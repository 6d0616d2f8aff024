// The account operations the commands are written against, so that a test
// double can stand in for the real API client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <vector>

#include "api_client/models.hpp"
#include "zelvane_cli/error.hpp"

namespace zelvane_cli::traits {

class ApiClientTrait {
 public:
  virtual ~ApiClientTrait() = default;
  // Device-authorisation login; stores the session.
  virtual boost::asio::awaitable<std::expected<void, error::Error>> login() = 0;
  // Revokes the stored session and removes the session files.
  virtual boost::asio::awaitable<std::expected<void, error::Error>> logout() = 0;
  // The domains registered to the logged-in account.
  virtual boost::asio::awaitable<std::expected<std::vector<api_client::models::Domain>, error::Error>> list_domains() = 0;
};

}  // namespace zelvane_cli::traits
