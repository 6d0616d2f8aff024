// Signing in with the device-authorisation flow, and revoking the stored session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>

#include "api_client/client.hpp"
#include "api_client/error.hpp"
#include "api_client/records.hpp"
#include "api_client/session.hpp"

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

// The first step of the login: asks the service for a device code. Nothing is
// printed or stored; the caller shows the code and opens the approval page.
boost::asio::awaitable<std::expected<DeviceAuthResponse, error::Error>> request_device_code(const ApiClient& client);

// The second step: polls until the user approves `device`, then stores
// credentials.json and ca.pem. The code's lifetime counts from this call, so
// the caller shows the code first. Nothing is printed.
boost::asio::awaitable<std::expected<void, error::Error>> wait_for_approval(const ApiClient& client,
                                                                            DeviceAuthResponse device);

// How a successful logout ended on the service's side.
struct RevokeOutcome {
  enum class Kind {
    revoked,         // the service revoked the refresh token
    no_credentials,  // there was no credentials.json: nothing was asked or removed
    refused,         // the service answered outside 200..299; the files went anyway
  };
  Kind kind = Kind::revoked;
  long status = 0;    // refused: the service's status
  std::string reply;  // refused: the reply's body as text, as the service sent it
};

// Asks the service to revoke the stored refresh token, then removes
// credentials.json and ca.pem; a refusal by the service still removes them.
// Nothing is printed.
boost::asio::awaitable<std::expected<RevokeOutcome, error::Error>> logout(const ApiClient& client);
// The same for a session already read.
boost::asio::awaitable<std::expected<RevokeOutcome, error::Error>> logout(const ApiClient& client,
                                                                          const session::Session& stored);

}  // namespace api_client::auth
