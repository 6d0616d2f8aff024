// The account operations the commands are written against, so that a test
// double can stand in for the real API client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <vector>

#include "api_client/auth.hpp"
#include "api_client/models.hpp"
#include "zelvane_cli/error.hpp"

namespace zelvane_cli::traits {

class ApiClientTrait {
 public:
  virtual ~ApiClientTrait() = default;
  // The device-authorisation login's first step: a device code to show.
  virtual boost::asio::awaitable<std::expected<api_client::auth::DeviceAuthResponse, error::Error>>
  request_device_code() = 0;
  // Its second step: waits for the user's approval of `device`, then stores the session.
  virtual boost::asio::awaitable<std::expected<void, error::Error>> wait_for_approval(
      api_client::auth::DeviceAuthResponse device) = 0;
  // Revokes the stored session and removes the session files; says how the service answered.
  virtual boost::asio::awaitable<std::expected<api_client::auth::RevokeOutcome, error::Error>> logout() = 0;
  // The domains registered to the logged-in account.
  virtual boost::asio::awaitable<std::expected<std::vector<api_client::models::Domain>, error::Error>>
  list_domains() = 0;
};

}  // namespace zelvane_cli::traits
