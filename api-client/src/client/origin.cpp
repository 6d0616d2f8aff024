// Origins of URLs and the two rules that decide where a stored token may go.
#include "api_client/origin.hpp"

#include <algorithm>
#include <cctype>

#include "api_client/client.hpp"
#include "zelvane_core/authority.hpp"
#include "zelvane_core/text.hpp"

namespace api_client::origin {

using zelvane_core::text::to_lower;

std::optional<std::string> of(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  const std::string scheme = to_lower(url.substr(0, separator));
  if (!std::all_of(scheme.begin(), scheme.end(),
                   [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; })) {
    return std::nullopt;
  }
  const auto parts = zelvane_core::authority::split(zelvane_core::authority::of_url(url.substr(separator + 3)));
  if (!parts || parts->host.empty()) return std::nullopt;
  // An IPv6 literal keeps its brackets in the origin.
  const std::string host = parts->bracketed ? "[" + std::string(parts->host) + "]" : std::string(parts->host);
  const std::string_view port = parts->port.value_or(std::string_view());
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
  // Leading zeros go, but one digit always stays: "0080" becomes "80" and "000" becomes "0".
  std::string port_text(port);
  while (port_text.size() > 1 && port_text.front() == '0') port_text.erase(0, 1);
  // Only https and http have a default here; another scheme without a port has no origin.
  if (port_text.empty()) {
    if (scheme == "https")
      port_text = "443";
    else if (scheme == "http")
      port_text = "80";
    else
      return std::nullopt;
  }
  return scheme + "://" + to_lower(host) + ":" + port_text;
}

std::optional<std::string> origin_mismatch(const std::optional<std::string>& stored_origin, std::string_view base_url) {
  const std::string builtin = client::ApiClient::builtin_base_url();
  // A session without a recorded origin counts as belonging to the built-in API.
  const std::string owner = stored_origin ? *stored_origin : of(builtin).value_or(builtin);
  // A base URL without an origin is compared as its whole text.
  const std::string current = of(base_url).value_or(std::string(base_url));
  if (owner == current) return std::nullopt;
  return "The stored session belongs to " + owner + ", but ZELVANE_API_URL points to " + current +
         "; its token is not sent there. Run `zelvane login` to sign in to " + current;
}

std::optional<std::string> issuance_refusal(std::string_view endpoint, std::string_view base_url) {
  const auto target = of(endpoint);
  // An https endpoint may be on any host; the comparison below matters for the other schemes, for
  // example a local API reached over http.
  if (target && target->starts_with("https://")) return std::nullopt;
  const auto api = of(base_url);
  if (target && api && *target == *api) return std::nullopt;
  return "Refusing to send the certificate request to " + std::string(endpoint) +
         ": the issuance endpoint must use https or the API's own origin (" + api.value_or(std::string(base_url)) + ")";
}

}  // namespace api_client::origin
