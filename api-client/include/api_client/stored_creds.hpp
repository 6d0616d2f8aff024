// The one typed reader of credentials.json, used by every command and by the
// account operations that need a stored value.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api_client/models.hpp"

namespace api_client::models {

// The account's plan record; only `license_type` is ever shown.
struct LicenseData {
  std::string license_type;
  std::string key;
  bool active = false;
};

// The stored session.
struct StoredCreds {
  std::string access_token;                  // "access_token", also "accessToken" or "token"
  std::optional<std::string> refresh_token;  // "refresh_token" or "refreshToken": the first present decides
  std::optional<std::string> user_id;        // "userId"
  std::optional<UserInfo> user;
  std::optional<LicenseData> license;
  std::optional<std::string> expires;  // RFC 3339 text, not checked here
  std::optional<std::string> ca_certificate_pem;
  std::optional<std::string> cert_issue_endpoint;
  std::optional<std::string> tunnel_host;
  std::optional<std::string> api_origin;  // "api_origin": the API the session was signed in to
};

// Reads credentials.json text. Unknown members are skipped and null counts as
// absent; a field given twice (under any of its keys), a missing required
// field or a value of the wrong type fails with a text naming the field by its
// first key, e.g. "duplicate field `access_token`".
std::expected<StoredCreds, std::string> parse_stored_creds(std::string_view text);

}  // namespace api_client::models
