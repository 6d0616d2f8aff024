// The typed reader of credentials.json, on the strict record decoder.
#include "api_client/json_reader.hpp"
#include "api_client/stored_creds.hpp"

namespace api_client::models {
namespace {
using api_client::json_reader::Field;
using api_client::json_reader::Node;
using Result = std::expected<void, std::string>;

// A field reader that stores a string.
auto text_into(std::string& target) {
  return [&target](const Node& node) -> Result {
    auto value = api_client::json_reader::read_string(node);
    if (!value) return std::unexpected(std::move(value.error()));
    target = std::move(*value);
    return {};
  };
}

auto optional_text_into(std::optional<std::string>& target) {
  return [&target](const Node& node) -> Result {
    auto value = api_client::json_reader::read_string(node);
    if (!value) return std::unexpected(std::move(value.error()));
    target = std::move(*value);
    return {};
  };
}

Result read_user(const Node& node, std::optional<UserInfo>& target) {
  UserInfo user;
  auto decoded = api_client::json_reader::decode_object(node, "UserInfo",
                                                        {
                                                            Field{{"id"}, true, text_into(user.id)},
                                                            Field{{"email"}, true, text_into(user.email)},
                                                            Field{{"name"}, false, optional_text_into(user.name)},
                                                        });
  if (!decoded) return decoded;
  target = std::move(user);
  return {};
}

Result read_license(const Node& node, std::optional<LicenseData>& target) {
  LicenseData license;
  auto decoded =
      api_client::json_reader::decode_object(node, "LicenseData",
                                             {
                                                 Field{{"license_type"}, true, text_into(license.license_type)},
                                                 Field{{"key"}, true, text_into(license.key)},
                                                 Field{{"active"},
                                                       true,
                                                       [&license](const Node& value) -> Result {
                                                         auto active = api_client::json_reader::read_bool(value);
                                                         if (!active) return std::unexpected(std::move(active.error()));
                                                         license.active = *active;
                                                         return {};
                                                       }},
                                             });
  if (!decoded) return decoded;
  target = std::move(license);
  return {};
}

}  // namespace

std::expected<StoredCreds, std::string> parse_stored_creds(std::string_view text) {
  auto document = api_client::json_reader::parse_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  StoredCreds creds;
  auto decoded = api_client::json_reader::decode_object(
      *document, "StoredCreds",
      {
          Field{{"access_token", "accessToken", "token"}, true, text_into(creds.access_token)},
          Field{{"refreshToken", "refresh_token"}, false, optional_text_into(creds.refresh_token)},
          Field{{"userId"}, false, optional_text_into(creds.user_id)},
          Field{{"user"}, false, [&creds](const Node& node) { return read_user(node, creds.user); }},
          Field{{"license"}, false, [&creds](const Node& node) { return read_license(node, creds.license); }},
          Field{{"expires"}, false, optional_text_into(creds.expires)},
          Field{{"ca_certificate_pem"}, false, optional_text_into(creds.ca_certificate_pem)},
          Field{{"cert_issue_endpoint"}, false, optional_text_into(creds.cert_issue_endpoint)},
          Field{{"tunnel_host"}, false, optional_text_into(creds.tunnel_host)},
          Field{{"api_origin"}, false, optional_text_into(creds.api_origin)},
      });
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return creds;
}

}  // namespace api_client::models
