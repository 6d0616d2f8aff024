// ApiClient: base URL, request settings and the local session check.
#include "api_client/client.hpp"

#include "api_client/credentials.hpp"
#include "api_client/rfc3339.hpp"
#include "zelvane_core/env.hpp"
#include "zelvane_core/utf8.hpp"

#ifndef ZELVANE_DEFAULT_API_URL
#error "ZELVANE_DEFAULT_API_URL must be defined by the build"
#endif

namespace api_client::client {
namespace http = zelvane_core::http;

namespace {
// Turns an endpoint into a full HTTP request: get and post_json set the method, the URL and their
// own headers, then both pass through send, which adds the settings common to every request before
// the HTTP layer takes over. The base URL is stored without trailing slashes, so endpoints must
// bring their own leading slash. Checking the session contacts no server; it only reads what is
// stored locally.
constexpr std::string_view k_default_api_url = ZELVANE_DEFAULT_API_URL;
constexpr std::string_view k_accept_json = "Accept: application/json";
constexpr std::string_view k_content_type_json = "Content-Type: application/json";
}  // namespace

std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::expected<ApiClient, std::string> ApiClient::create() {
  // Looks only for the PEM marker, so that a client without root certificates fails here and not
  // at its first request.
  if (http::builtin_root_certificates().find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return std::unexpected("Failed to build HTTP client: no built-in root certificates");
  }
  return ApiClient(configured_base_url());
}

std::string ApiClient::configured_base_url() {
  // Kept in a local because the view taken from it below must stay valid until the trimmed copy is
  // made.
  const auto configured = zelvane_core::env::get_unicode(std::string(k_api_url_variable));
  return trim_trailing_slashes(configured ? std::string_view(*configured) : k_default_api_url);
}

// Ignores the environment variable, which lets origin_mismatch tell the built-in API from the
// configured one.
std::string ApiClient::builtin_base_url() {
  return trim_trailing_slashes(k_default_api_url);
}

ApiClient::ApiClient(std::string_view base_url) : base_url_(trim_trailing_slashes(base_url)) {}

std::string ApiClient::url(std::string_view endpoint) const {
  return base_url_ + std::string(endpoint);
}

boost::asio::awaitable<std::expected<http::Response, http::Error>> ApiClient::send(http::Request request) const {
  request.user_agent = std::string(k_user_agent);
  // Appended, so the headers set by get or post_json stay in place.
  request.headers.emplace_back(k_accept_json);
  request.timeout = k_request_timeout;
  request.max_body = k_max_response_body;
  co_return co_await http::send(std::move(request));
}

boost::asio::awaitable<std::expected<http::Response, http::Error>> ApiClient::get(std::string endpoint,
                                                                                  std::string bearer_token) const {
  http::Request request;
  request.method = "GET";
  request.url = url(endpoint);
  // An empty token means a request without the Authorization header.
  if (!bearer_token.empty()) request.headers.push_back("Authorization: Bearer " + bearer_token);
  co_return co_await send(std::move(request));
}

boost::asio::awaitable<std::expected<http::Response, http::Error>> ApiClient::post_json(std::string endpoint,
                                                                                        nlohmann::json body) const {
  http::Request request;
  request.method = "POST";
  request.url = url(endpoint);
  request.headers.emplace_back(k_content_type_json);
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would
  // throw.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  co_return co_await send(std::move(request));
}

boost::asio::awaitable<std::expected<void, error::Error>> ApiClient::validate_session() const {
  auto stored = co_await session::Session::load();
  co_return validate_session(stored);
}

// Succeeds only for a session that was read and has not expired; the failure text is paired with
// an error kind by session_error.
std::expected<void, error::Error> ApiClient::validate_session(const session::Session& session) {
  auto current = session.check_current(std::chrono::system_clock::now());
  if (!current) return std::unexpected(session::session_error(session, std::move(current.error())));
  return {};
}

std::string decode_error_text(std::string_view reason) {
  return "error decoding response body: " + std::string(reason);
}

std::string body_text(const std::string& body) {
  return zelvane_core::utf8::with_replacement(body);
}

}  // namespace api_client::client
