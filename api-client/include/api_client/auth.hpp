// Signing in with the device-authorisation flow, and revoking the stored session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>

#include "api_client/client.hpp"
#include "api_client/error.hpp"
#include "api_client/records.hpp"

namespace api_client::auth {

inline constexpr std::string_view k_client_id = "zelvane-cli";
inline constexpr std::string_view k_device_grant_type = "urn:ietf:params:oauth:grant-type:device_code";
// Polls are never closer together than this, whatever the service asks for.
inline constexpr std::uint64_t k_min_poll_interval_s = 2;

// The service's answer to the device-authorisation request.
struct DeviceAuthResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  std::uint64_t expires_in = 0;  // seconds
  std::uint64_t interval = 0;    // seconds
};

// Decodes a DeviceAuthResponse; all six members are required, others are ignored.
std::expected<DeviceAuthResponse, std::string> parse_device_auth_response(std::string_view body);

// Asks for a device code, shows it, opens the approval page, polls until the
// user approves, then stores credentials.json and ca.pem. Prints to stdout.
boost::asio::awaitable<std::expected<void, error::Error>> login(const ApiClient& client);

// Asks the service to revoke the stored refresh token, then removes
// credentials.json and ca.pem. A refusal by the service is only a warning.
boost::asio::awaitable<std::expected<void, error::Error>> logout(const ApiClient& client);

}  // namespace api_client::auth
