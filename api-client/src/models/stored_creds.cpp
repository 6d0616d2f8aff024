// The typed reader of credentials.json: its fields and their spellings.
#include "api_client/stored_creds.hpp"
#include "api_client/records.hpp"

namespace api_client::models {
namespace json_fields = zelvane_core::json_fields;
using json_fields::Field;
using json_fields::into;
using json_fields::Presence;

// The readers of the nested records, found by `into` for optional members.
json_fields::Result<void> read_value(const json_fields::Node& node, UserInfo& out) {
  // Decodes the text of credentials.json into StoredCreds through tables that tie each JSON key to
  // a struct member. parse_stored_creds first parses the text into a node tree and then decodes
  // the top-level record, while the two read_value overloads do the same for the nested user and
  // license objects. Each table is static, so it is built on first use and shared by later calls.
  static const Field<UserInfo> fields[] = {
      {{"id"}, Presence::required, into<UserInfo, &UserInfo::id>},
      {{"email"}, Presence::required, into<UserInfo, &UserInfo::email>},
      {{"name"}, Presence::optional, into<UserInfo, &UserInfo::name>},
  };
  return json_fields::decode_into<UserInfo>(node, "UserInfo", fields, out);
}

json_fields::Result<void> read_value(const json_fields::Node& node, LicenseData& out) {
  // The license object is optional in the credentials, but its three fields are all marked
  // required once it is there.
  static const Field<LicenseData> fields[] = {
      {{"license_type"}, Presence::required, into<LicenseData, &LicenseData::license_type>},
      {{"key"}, Presence::required, into<LicenseData, &LicenseData::key>},
      {{"active"}, Presence::required, into<LicenseData, &LicenseData::active>},
  };
  return json_fields::decode_into<LicenseData>(node, "LicenseData", fields, out);
}

std::expected<StoredCreds, std::string> parse_stored_creds(std::string_view text) {
  // Only the access token is required, so a file holding nothing else can still be a session. The
  // braces list the accepted spellings of a key, and a file written with any of them must stay
  // readable, so dropping one would lock out existing sessions.
  static const Field<StoredCreds> fields[] = {
      {{"access_token", "accessToken", "token"}, Presence::required, into<StoredCreds, &StoredCreds::access_token>},
      {{"refreshToken", "refresh_token"}, Presence::optional, into<StoredCreds, &StoredCreds::refresh_token>},
      {{"userId"}, Presence::optional, into<StoredCreds, &StoredCreds::user_id>},
      {{"user"}, Presence::optional, into<StoredCreds, &StoredCreds::user>},
      {{"license"}, Presence::optional, into<StoredCreds, &StoredCreds::license>},
      {{"expires"}, Presence::optional, into<StoredCreds, &StoredCreds::expires>},
      {{"ca_certificate_pem"}, Presence::optional, into<StoredCreds, &StoredCreds::ca_certificate_pem>},
      {{"cert_issue_endpoint"}, Presence::optional, into<StoredCreds, &StoredCreds::cert_issue_endpoint>},
      {{"tunnel_host"}, Presence::optional, into<StoredCreds, &StoredCreds::tunnel_host>},
      {{"api_origin"}, Presence::optional, into<StoredCreds, &StoredCreds::api_origin>},
  };
  // Malformed JSON ends here, before any field is looked at, and a well-formed document with wrong
  // fields fails at the decode below.
  auto document = records::parse(text);
  if (!document) return std::unexpected(std::move(document.error()));
  auto creds = json_fields::decode<StoredCreds>(*document, "StoredCreds", fields);
  if (!creds) return std::unexpected(creds.error().text());
  return std::move(*creds);
}

}  // namespace api_client::models
