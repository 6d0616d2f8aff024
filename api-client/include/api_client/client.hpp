// The account API client: the API base URL and the HTTP settings every
// request of the account operations shares.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api_client/error.hpp"
#include "api_client/session.hpp"
#include "zelvane_core/http.hpp"
#include "zelvane_core/version.hpp"

namespace api_client::client {

inline constexpr std::string_view k_user_agent = "api-client/" ZELVANE_VERSION_STRING;
inline constexpr std::string_view k_api_url_variable = "ZELVANE_API_URL";
// Limit of one request, from its start until the whole response body is read.
inline constexpr std::chrono::seconds k_request_timeout{30};
// Larger response bodies fail the request.
inline constexpr std::size_t k_max_response_body = 4 * 1024 * 1024;

// Removes every trailing '/' (the result may be empty).
std::string trim_trailing_slashes(std::string_view url);

class ApiClient {
 public:
  // Builds the process's client from ZELVANE_API_URL, or the built-in API URL
  // when the variable is unset or not UTF-8. Fails with a text beginning
  // "Failed to build HTTP client" when no HTTP client can be made.
  static std::expected<ApiClient, std::string> create();

  // The base URL create() uses: ZELVANE_API_URL, or the built-in API URL when
  // the variable is unset or not UTF-8, without trailing slashes.
  static std::string configured_base_url();

  // The built-in API URL without trailing slashes: the API a session belongs
  // to when it was stored without its origin.
  static std::string builtin_base_url();

  // A client for the given base URL (trailing slashes are removed).
  explicit ApiClient(std::string_view base_url);

  // The API base URL without trailing slashes.
  const std::string& base_url() const { return base_url_; }
  // base_url + endpoint, e.g. url("/auth/device/auth").
  std::string url(std::string_view endpoint) const;

  // GET base_url + endpoint, with an optional bearer token.
  boost::asio::awaitable<std::expected<zelvane_core::http::Response, zelvane_core::http::Error>> get(
      std::string endpoint, std::string bearer_token = {}) const;
  // POST base_url + endpoint with `body` as compact JSON (keys in byte order).
  boost::asio::awaitable<std::expected<zelvane_core::http::Response, zelvane_core::http::Error>> post_json(
      std::string endpoint, nlohmann::json body) const;

  // Succeeds when credentials.json holds an "expires" time later than now.
  // Sends nothing over the network.
  boost::asio::awaitable<std::expected<void, error::Error>> validate_session() const;
  // The same check on a session already read.
  static std::expected<void, error::Error> validate_session(const session::Session& session);

 private:
  boost::asio::awaitable<std::expected<zelvane_core::http::Response, zelvane_core::http::Error>> send(
      zelvane_core::http::Request request) const;

  std::string base_url_;
};

// The response body as text: valid UTF-8 unchanged, invalid sequences as U+FFFD.
std::string body_text(const std::string& body);

// The HTTP client's text for a response body that does not decode:
// "error decoding response body: " + reason.
std::string decode_error_text(std::string_view reason);

}  // namespace api_client::client

namespace api_client {
using client::ApiClient;
}  // namespace api_client
