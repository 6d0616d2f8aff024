// The typed reader of credentials.json: its fields and their spellings.
#include "api_client/stored_creds.hpp"
#include "api_client/records.hpp"
#include "api_client/session.hpp"

#include <algorithm>

namespace api_client::models {
namespace json_fields = zelvane_core::json_fields;
using json_fields::Field;
using json_fields::into;
using json_fields::Presence;

// The readers of the nested records, found by `into` for optional members.
json_fields::Result<void> read_value(const json_fields::Node& node, UserInfo& out) {
  // Decodes the stored credentials through tables that pair JSON keys with members and say which
  // are required. The nested user and license records have read_value overloads, which the
  // optional members of the main table rely on. Decoding goes into a helper record that keeps the
  // two refresh-token spellings apart; one is then chosen and the plain record returned. A failure
  // at any step comes back as text.
  static const Field<UserInfo> fields[] = {
      {{"id"}, Presence::required, into<UserInfo, &UserInfo::id>},
      {{"email"}, Presence::required, into<UserInfo, &UserInfo::email>},
      {{"name"}, Presence::optional, into<UserInfo, &UserInfo::name>},
  };
  return json_fields::decode_into<UserInfo>(node, "UserInfo", fields, out);
}

json_fields::Result<void> read_value(const json_fields::Node& node, LicenseData& out) {
  // The license as a whole is optional in the main table, but once it is given, all three of its
  // fields are required.
  static const Field<LicenseData> fields[] = {
      {{"license_type"}, Presence::required, into<LicenseData, &LicenseData::license_type>},
      {{"key"}, Presence::required, into<LicenseData, &LicenseData::key>},
      {{"active"}, Presence::required, into<LicenseData, &LicenseData::active>},
  };
  return json_fields::decode_into<LicenseData>(node, "LicenseData", fields, out);
}

namespace {
// The record as decoded: each refresh-token spelling on its own, so that a file
// carrying both is read and the first spelling present decides.
struct Decoded : StoredCreds {
  // Holds the second spelling only until parse_stored_creds has made its choice; it is not part of
  // the returned record.
  std::optional<std::string> refresh_token_camel;
};
}  // namespace

std::expected<StoredCreds, std::string> parse_stored_creds(std::string_view text) {
  using session::k_access_token_keys;
  using session::k_refresh_token_keys;
  // The access-token spellings share one entry, whereas the refresh-token spellings get one each,
  // so that a file with both can be decoded and the choice made afterwards.
  static const Field<Decoded> fields[] = {
      {{k_access_token_keys[0], k_access_token_keys[1], k_access_token_keys[2]},
       Presence::required,
       into<Decoded, &Decoded::access_token>},
      {{k_refresh_token_keys[0]}, Presence::optional, into<Decoded, &Decoded::refresh_token>},
      {{k_refresh_token_keys[1]}, Presence::optional, into<Decoded, &Decoded::refresh_token_camel>},
      {{"userId"}, Presence::optional, into<Decoded, &Decoded::user_id>},
      {{"user"}, Presence::optional, into<Decoded, &Decoded::user>},
      {{"license"}, Presence::optional, into<Decoded, &Decoded::license>},
      {{"expires"}, Presence::optional, into<Decoded, &Decoded::expires>},
      {{"ca_certificate_pem"}, Presence::optional, into<Decoded, &Decoded::ca_certificate_pem>},
      {{"cert_issue_endpoint"}, Presence::optional, into<Decoded, &Decoded::cert_issue_endpoint>},
      {{"tunnel_host"}, Presence::optional, into<Decoded, &Decoded::tunnel_host>},
      {{"api_origin"}, Presence::optional, into<Decoded, &Decoded::api_origin>},
  };
  auto document = records::parse(text);
  if (!document) return std::unexpected(std::move(document.error()));
  auto creds = json_fields::decode<Decoded>(*document, "StoredCreds", fields);
  if (!creds) return std::unexpected(creds.error().text());
  // Asks whether the key is in the document, not whether refresh_token has a value. A first
  // spelling that decoded to nothing therefore still wins, which matches the rule in
  // Session::from_text.
  const bool first_spelling_present =
      std::any_of(document->members.begin(), document->members.end(),
                  [](const json_fields::Member& m) { return m.key == k_refresh_token_keys[0]; });
  // With only the second spelling in the file, its value moves over; with neither, refresh_token
  // ends up empty.
  if (!first_spelling_present) creds->refresh_token = std::move(creds->refresh_token_camel);
  // The cast moves out just the StoredCreds base and leaves the helper member behind.
  return static_cast<StoredCreds&&>(std::move(*creds));
}

}  // namespace api_client::models
