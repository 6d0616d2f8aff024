// Fuzzes the decoder of the device-authorisation reply. An accepted reply
// written back as JSON decodes to the same values; a refused one says why.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "api_client/auth.hpp"
#include "check.hpp"

// The first decode supplies the expected values and the second must reproduce them, so a broken
// rule aborts in FUZZ_CHECK and both normal paths return 0.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Borrows the fuzzer's buffer, which has no terminating NUL, so only the length marks the end.
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto reply = api_client::auth::parse_device_auth_response(body);
  if (!reply) {
    FUZZ_CHECK(!reply.error().empty());
    return 0;
  }
  const nlohmann::json written = {{"device_code", reply->device_code},
                                  {"user_code", reply->user_code},
                                  {"verification_uri", reply->verification_uri},
                                  {"verification_uri_complete", reply->verification_uri_complete},
                                  {"expires_in", reply->expires_in},
                                  {"interval", reply->interval}};
  // With its default settings dump() throws on a string that is not valid UTF-8, so an accepted
  // reply must hold valid text.
  const auto again = api_client::auth::parse_device_auth_response(written.dump());
  // Must precede the comparison, since again-> needs a value.
  FUZZ_CHECK(again.has_value());
  // A field compared here must also be written into the JSON above.
  FUZZ_CHECK(again->device_code == reply->device_code && again->user_code == reply->user_code &&
             again->verification_uri == reply->verification_uri &&
             again->verification_uri_complete == reply->verification_uri_complete &&
             again->expires_in == reply->expires_in && again->interval == reply->interval);
  return 0;
}
