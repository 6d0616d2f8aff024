// Device-authorisation login: request a code, then poll for approval and
// store the session.
#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <filesystem>

#include "api_client/auth.hpp"
#include "api_client/credentials.hpp"
#include "api_client/origin.hpp"
#include "zelvane_core/async.hpp"
#include "zelvane_core/async_net.hpp"
#include "zelvane_core/files.hpp"

namespace api_client::auth {
namespace asio = boost::asio;
using error::Error;
using zelvane_core::http::status_text;

namespace {
constexpr std::string_view k_device_auth_endpoint = "/auth/device/auth";
constexpr std::string_view k_device_token_endpoint = "/auth/device/token";
constexpr std::string_view k_pending_code = "AUTHORIZATION_PENDING";
constexpr std::string_view k_expired_code = "EXPIRED_DEVICE_CODE";
constexpr std::string_view k_expired_message = "Device code expired before approval";
// Longer waits than this (about a century) are cut to it so clock arithmetic cannot overflow.
constexpr std::uint64_t k_max_wait_s = 100ULL * 365 * 24 * 3600;

std::unexpected<Error> fail(Error::Kind kind, std::string text, std::optional<long> status = std::nullopt) {
  return std::unexpected(Error::make(kind, std::move(text), status));
}

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

// The "code" member of a 400 reply, or "" when the body is no object with a string "code".
struct ReplyCode {
  // Stays disengaged when the member is absent or is no string, which lets reply_code tell "no
  // usable code" apart without failing the decode.
  std::optional<std::string> code;
};
// An unparsable body, a body that is no object and a missing code all end as "". That matches
// neither k_pending_code nor k_expired_code, so wait_for_approval falls through to its status
// error instead of polling on.
std::string reply_code(const std::string& body) {
  namespace json_fields = zelvane_core::json_fields;
  static const json_fields::Field<ReplyCode> fields[] = {
      {{"code"}, json_fields::Presence::optional, json_fields::string_or_nothing<ReplyCode, &ReplyCode::code>}};
  auto document = records::parse(body);
  if (!document) return {};
  auto reply = json_fields::decode<ReplyCode>(*document, "ErrorReply", fields, json_fields::k_like_library);
  return reply ? reply->code.value_or("") : std::string();
}

// Creates the application folder and writes the session files.
std::expected<void, Error> save_session(nlohmann::json session, const std::string& api_base_url) {
  // The session belongs to the API that issued it: record its origin beside
  // it, so that no later run sends its tokens to another API.
  if (const auto api_origin = origin::of(api_base_url); api_origin && session.is_object()) {
    session[std::string(origin::k_origin_key)] = *api_origin;
  }
  auto dir = credentials::app_dir();
  if (!dir) return fail(Error::Kind::no_config_dir, "Could not locate config directory");
  if (auto created = zelvane_core::files::create_private_folders(*dir); !created) {
    return fail(Error::Kind::local_write, "Failed to create config dir: " + created.error().text());
  }
  if (auto written = credentials::write_credentials(*dir, session); !written) {
    return fail(Error::Kind::local_write, "Failed to write credentials: " + written.error().text());
  }
  const auto* ca = credentials::member(session, "ca_certificate_pem");
  if (ca != nullptr && ca->is_string()) {
    if (auto written = credentials::write_ca_pem(*dir, ca->get_ref<const std::string&>()); !written) {
      return fail(Error::Kind::local_write, "Failed to write CA certificate: " + written.error().text());
    }
  }
  return {};
}

}  // namespace

std::expected<DeviceAuthResponse, std::string> parse_device_auth_response(std::string_view body) {
  namespace json_fields = zelvane_core::json_fields;
  using json_fields::into;
  using json_fields::Presence;
  using Response = DeviceAuthResponse;
  // Each row ties a JSON key to the struct member that receives it. A new member of
  // DeviceAuthResponse stays at its default until it gets a row here. The table is static, so it
  // is built once, on the first call.
  static const json_fields::Field<Response> fields[] = {
      {{"device_code"}, Presence::required, into<Response, &Response::device_code>},
      {{"user_code"}, Presence::required, into<Response, &Response::user_code>},
      {{"verification_uri"}, Presence::required, into<Response, &Response::verification_uri>},
      {{"verification_uri_complete"}, Presence::required, into<Response, &Response::verification_uri_complete>},
      {{"expires_in"}, Presence::required, into<Response, &Response::expires_in>},
      {{"interval"}, Presence::required, into<Response, &Response::interval>},
  };
  auto document = records::parse(body);
  if (!document) return std::unexpected(std::move(document.error()));
  auto response = json_fields::decode<Response>(*document, "DeviceAuthResponse", fields);
  if (!response) return std::unexpected(response.error().text());
  return std::move(*response);
}

asio::awaitable<std::expected<DeviceAuthResponse, Error>> request_device_code(const ApiClient& client) {
  const nlohmann::json request = {{"client_id", k_client_id}, {"scope", ""}};
  auto initiated = co_await client.post_json(std::string(k_device_auth_endpoint), request);
  if (!initiated) co_return fail(Error::Kind::transport, "Failed to initiate device auth: " + initiated.error().text);
  if (!is_success(initiated->status)) {
    co_return fail(Error::Kind::status, "Device auth initiation failed (status " + status_text(initiated->status) + ")",
                   initiated->status);
  }
  auto device = parse_device_auth_response(initiated->body);
  if (!device)
    co_return fail(Error::Kind::invalid_reply,
                   "Invalid device auth response: " + client::decode_error_text(device.error()));
  co_return std::move(*device);
}

asio::awaitable<std::expected<void, Error>> wait_for_approval(const ApiClient& client, DeviceAuthResponse device) {
  const auto poll_interval =
      std::chrono::seconds(std::min(std::max(device.interval, k_min_poll_interval_s), k_max_wait_s));
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(std::min(device.expires_in, k_max_wait_s));
  const nlohmann::json poll = {{"device_code", device.device_code}, {"grant_type", k_device_grant_type}};
  zelvane_core::async::steady_timer wait(co_await asio::this_coro::executor);

  nlohmann::json session;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline)
      co_return fail(Error::Kind::device_code_expired, std::string(k_expired_message));
    auto reply = co_await client.post_json(std::string(k_device_token_endpoint), poll);
    if (!reply) co_return fail(Error::Kind::transport, "Polling error: " + reply.error().text);
    if (is_success(reply->status)) {
      auto body = records::parse_value(reply->body);
      zelvane_core::files::secure_wipe(reply->body);
      if (!body)
        co_return fail(Error::Kind::invalid_reply,
                       "Invalid token response: " + client::decode_error_text(body.error()));
      session = std::move(*body);
      break;
    }
    if (reply->status == 400) {
      const std::string code = reply_code(reply->body);
      if (code == k_pending_code) {
        wait.expires_after(poll_interval);
        co_await wait.async_wait();
        continue;
      }
      if (code == k_expired_code) co_return fail(Error::Kind::device_code_expired, std::string(k_expired_message));
    }
    co_return fail(Error::Kind::status, "Polling failed: status " + status_text(reply->status), reply->status);
  }

  auto save = [&session, base_url = client.base_url()] { return save_session(std::move(session), base_url); };
  auto saved = co_await zelvane_core::async::run_blocking(std::move(save));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return std::expected<void, Error>{};
}

}  // namespace api_client::auth
