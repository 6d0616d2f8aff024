// The origin (scheme, host, port) a stored session belongs to, and the rules
// that keep its tokens away from every other origin.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace api_client::origin {

// The member of credentials.json that records the API the session was signed in to.
inline constexpr std::string_view k_origin_key = "api_origin";

// "scheme://host:port" of an absolute URL: scheme and host in lower case, the
// scheme's default port written out (http 80, https 443), user information
// dropped. Nothing when `url` has no "scheme://host".
std::optional<std::string> of(std::string_view url);

// The error text when a session recorded with `stored_origin` belongs to
// another API than `base_url`, or nothing when its tokens may go there. A
// session stored without an origin (written before origins were recorded)
// belongs to the built-in API address.
std::optional<std::string> origin_mismatch(const std::optional<std::string>& stored_origin, std::string_view base_url);

// The error text when the issuance endpoint named by the login reply may not
// receive the access token: it must be https, or have the API's own origin.
std::optional<std::string> issuance_refusal(std::string_view endpoint, std::string_view base_url);

}  // namespace api_client::origin
