// The device-authorisation endpoints, session revoke and the domain list.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "devserver/account_api.hpp"
#include "devserver/http_util.hpp"

namespace devserver {
namespace {
using http_util::json_error;
using nlohmann::json;

// device_token compares this with the whole grant_type string, so a different case or a stray
// space is refused.
constexpr std::string_view k_device_grant_type = "urn:ietf:params:oauth:grant-type:device_code";

namespace json_fields = zelvane_core::json_fields;
using json_fields::Field;
using json_fields::Presence;
using json_fields::string_or_nothing;

// The members of the request bodies that are read; any of them may be absent or of another type.
struct BodyMembers {
  // Only its presence as a string is checked, in device_authorization; the value goes nowhere
  // else.
  std::optional<std::string> client_id;
  std::optional<std::string> device_code;
  std::optional<std::string> grant_type;
  std::optional<std::string> refresh_token;
};

// One table serves all three POST endpoints, so a decoded body says nothing about which members it
// holds: each handler must test the one it needs. The result is empty when decode_body gives none.
std::optional<BodyMembers> read_body(const HttpRequest& request) {
  static const Field<BodyMembers> fields[] = {
      {{"client_id"}, Presence::optional, string_or_nothing<BodyMembers, &BodyMembers::client_id>},
      {{"device_code"}, Presence::optional, string_or_nothing<BodyMembers, &BodyMembers::device_code>},
      {{"grant_type"}, Presence::optional, string_or_nothing<BodyMembers, &BodyMembers::grant_type>},
      {{"refresh_token"}, Presence::optional, string_or_nothing<BodyMembers, &BodyMembers::refresh_token>},
  };
  return http_util::decode_body<BodyMembers>(request, fields);
}

// Fractions are floored away first, because how to_time_t rounds them is left to the
// implementation: an expiry of 12:00:00.900 is given as 12:00:00Z, never as a later second.
std::string rfc3339_utc(std::chrono::system_clock::time_point instant) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(instant);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(seconds)));
}

HttpReply method_not_allowed() {
  return json_error(405, "METHOD_NOT_ALLOWED", "method not allowed");
}

HttpReply device_authorization(const HttpRequest& request, const ApiContext& context) {
  const auto body = read_body(request);
  if (!body || !body->client_id) {
    return json_error(400, "INVALID_REQUEST", "expected a JSON object with a string client_id");
  }
  // request.peer is what the per-address cap counts by; start_device_authorization skips that cap
  // when it is empty.
  const auto started = context.accounts->start_device_authorization(request.peer);
  if (!started && started.error() == AccountState::CodeRefusal::address_full) {
    return json_error(429, "TOO_MANY_REQUESTS",
                      "this address already has the most device codes waiting for approval that one client may "
                      "hold; try again later");
  }
  // Whatever refusal is left after address_full is the server-wide cap. Both answer 429, so only
  // the message tells a visitor which cap was met.
  if (!started) {
    return json_error(429, "TOO_MANY_REQUESTS", "too many device codes are waiting for approval; try again later");
  }
  const auto& code = *started;
  const auto& options = context.services->options;
  const std::string verification_uri = context.base_url + "/device";
  // Negative option values are reported as 0: a poll_interval_s of -1 gives "interval": 0, while
  // the default gives 5. The user code is also offered inside a ready-made link, URL-encoded there
  // but plain in user_code.
  const json reply = {
      {"device_code", code.device_code},
      {"user_code", code.user_code},
      {"verification_uri", verification_uri},
      {"verification_uri_complete", verification_uri + "?code=" + http_util::url_encode(code.user_code)},
      {"expires_in", std::max(options.device_code_ttl_s, 0)},
      {"interval", std::max(options.poll_interval_s, 0)},
  };
  return HttpReply::json(200, reply.dump());
}

// The session's two tokens appear in plain text here and nowhere later: AccountState keeps only
// their digests, so a reply that gets lost cannot be built again.
json token_response(const AccountState::IssuedSession& session, const Account& account, const ApiContext& context) {
  json user = {{"id", account.id}, {"email", account.email}};
  // An account without a name gets no "name" member at all, rather than a null one; the license
  // below is handled the same way.
  if (account.name) user["name"] = *account.name;
  json reply = {
      {"access_token", session.access_token},
      {"refreshToken", session.refresh_token},
      {"userId", account.id},
      {"user", user},
      {"expires", rfc3339_utc(session.expires)},
      {"ca_certificate_pem", context.services->ca->cert_pem()},
      {"cert_issue_endpoint", context.base_url + std::string(k_api_prefix) + "/certificates/issue"},
      {"tunnel_host", context.services->options.tunnel_address},
  };
  if (account.license_type) {
    reply["license"] = {{"license_type", *account.license_type}, {"key", "LIC-" + account.id}, {"active", true}};
  }
  return reply;
}

HttpReply device_token(const HttpRequest& request, const ApiContext& context) {
  const auto body = read_body(request);
  // A body that did not decode and one without a usable device_code end up as the same empty
  // value. Past the next check, body is therefore known to be set and may be dereferenced.
  const auto device_code = body ? body->device_code : std::nullopt;
  if (!device_code) return json_error(400, "INVALID_REQUEST", "expected a JSON object with a string device_code");
  // A missing grant_type is refused here too, since an empty optional never equals a string.
  if (body->grant_type != std::string(k_device_grant_type)) {
    return json_error(400, "UNSUPPORTED_GRANT_TYPE", "grant_type must be the device-code grant");
  }
  // Not a plain read: for an approved code this creates and saves the session and consumes the
  // code, so the same device code cannot be redeemed twice.
  auto polled = context.accounts->poll(*device_code);
  // The state file could not be written. The code stays approved in that case, so the device may
  // simply poll again.
  if (!polled) return json_error(500, "INTERNAL", polled.error());
  using Status = AccountState::PollStatus;
  // The waiting and failed states all answer 400; a client has to tell "keep polling" from "give
  // up" by the error code, not by the HTTP status. Only approved leaves the switch, and only then
  // is polled->session filled in.
  switch (polled->status) {
    case Status::pending: return json_error(400, "AUTHORIZATION_PENDING", "the user has not approved the code yet");
    case Status::expired: return json_error(400, "EXPIRED_DEVICE_CODE", "the device code has expired");
    case Status::denied: return json_error(400, "ACCESS_DENIED", "the user denied the request");
    case Status::unknown: return json_error(400, "INVALID_DEVICE_CODE", "unknown device code");
    case Status::approved: break;
  }
  // A session records just the account's id, so the account itself is looked up in the config and
  // may not be there.
  const Account* account = context.services->config.find_account(polled->session->account_id);
  if (account == nullptr) return json_error(400, "ACCESS_DENIED", "the approving account no longer exists");
  return HttpReply::json(200, token_response(*polled->session, *account, context).dump());
}

// Takes the refresh token but ends the whole session: the access token belongs to the same entry
// and stops working with it. Revoking the same token a second time gets the 401, because the entry
// is gone.
HttpReply revoke(const HttpRequest& request, const ApiContext& context) {
  const auto body = read_body(request);
  const auto token = body ? body->refresh_token : std::nullopt;
  if (!token) return json_error(400, "INVALID_REQUEST", "expected a JSON object with a string refresh_token");
  auto revoked = context.accounts->revoke(*token);
  if (!revoked) return json_error(500, "INTERNAL", revoked.error());
  if (!*revoked) return json_error(401, "INVALID_TOKEN", "unknown, expired or revoked refresh token");
  return HttpReply::json(200, R"({"revoked":true})");
}

HttpReply unauthorized() {
  auto reply = json_error(401, "UNAUTHORIZED", "missing, unknown, expired or revoked access token");
  // HTTP requires a 401 to name the authentication scheme it expects.
  reply.headers.emplace_back("WWW-Authenticate", "Bearer");
  return reply;
}

HttpReply domain_list(const HttpRequest& request, const ApiContext& context) {
  const Account* account = bearer_account(request, context);
  if (account == nullptr) return unauthorized();
  // Starts as an explicit array so that an account without domains yields [] and not null.
  json domains = json::array();
  for (const auto& domain : account->domains) {
    domains.push_back({{"id", domain.id}, {"name", domain.name}, {"dravikPort", domain.dravik_port}});
  }
  return HttpReply::json(200, json{{"domains", domains}}.dump());
}

}  // namespace

// Resolves a request to its account in three steps: header to token, token to account id, id to
// config entry. Null if any step fails, without saying which; domain_list turns that into a 401.
const Account* bearer_account(const HttpRequest& request, const ApiContext& context) {
  const auto token = http_util::bearer_token(request);
  if (!token) return nullptr;
  const auto account_id = context.accounts->account_for_access_token(*token);
  if (!account_id) return nullptr;
  return context.services->config.find_account(*account_id);
}

// An empty result means that the path is not one of these endpoints, which the caller can tell
// apart from an error reply. A known path always gets a reply, even for a wrong method.
std::optional<HttpReply> handle_account_request(const HttpRequest& request, const ApiContext& context) {
  const std::string path = request.path();
  if (!path.starts_with(k_api_prefix)) return std::nullopt;
  const std::string endpoint = path.substr(k_api_prefix.size());
  struct Route {
    std::string_view endpoint;
    std::string_view method;
    HttpReply (*handle)(const HttpRequest&, const ApiContext&);
  };
  static constexpr Route routes[] = {
      {"/auth/device/auth", "POST", device_authorization},
      {"/auth/device/token", "POST", device_token},
      {"/auth/cli/revoke", "POST", revoke},
      {"/domains/cli", "GET", domain_list},
  };
  for (const auto& route : routes) {
    if (endpoint != route.endpoint) continue;
    // The first row with a matching path decides, so a path can have only one row: a second one
    // for another method would never be reached.
    if (request.method != route.method) return method_not_allowed();
    return route.handle(request, context);
  }
  return std::nullopt;
}

}  // namespace devserver
