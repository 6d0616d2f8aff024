// Fuzzes the typed reader of credentials.json. Accepted credentials written
// back as JSON (optional members that were absent left out) read back to the
// same values; refused text says why.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "check.hpp"
#include "zelvane_cli/models.hpp"

namespace {

using zelvane_cli::models::StoredCreds;

// An empty optional leaves the key out instead of writing null, so absence itself goes through the
// round trip. An optional holding "" is still written, as an empty string.
void put(nlohmann::json& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

// Serves both as the second input for the reader and as the form in which two results are
// compared, so a field of StoredCreds not written here is not checked.
nlohmann::json written(const StoredCreds& creds) {
  nlohmann::json out = {{"access_token", creds.access_token}};
  put(out, "refreshToken", creds.refresh_token);
  put(out, "userId", creds.user_id);
  put(out, "expires", creds.expires);
  put(out, "ca_certificate_pem", creds.ca_certificate_pem);
  put(out, "cert_issue_endpoint", creds.cert_issue_endpoint);
  put(out, "tunnel_host", creds.tunnel_host);
  if (creds.user) {
    out["user"] = {{"id", creds.user->id}, {"email", creds.user->email}};
    put(out["user"], "name", creds.user->name);
  }
  if (creds.license) {
    out["license"] = {
        {"license_type", creds.license->license_type}, {"key", creds.license->key}, {"active", creds.license->active}};
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto creds = zelvane_cli::models::parse_stored_creds(text);
  if (!creds) {
    FUZZ_CHECK(!creds.error().empty());
    return 0;
  }
  // dump() throws on strings that are not valid UTF-8, so reaching the second parse also needs the
  // accepted strings to be valid UTF-8.
  const auto again = zelvane_cli::models::parse_stored_creds(written(*creds).dump());
  FUZZ_CHECK(again.has_value());
  // JSON objects compare member by member, so an optional lost or gained on rereading shows up as
  // a difference.
  FUZZ_CHECK(written(*again) == written(*creds));
  return 0;
}
