// Splitting URL authorities and Host values.
#include "zelvane_core/authority.hpp"

namespace zelvane_core::authority {

std::expected<Parts, Fault> split(std::string_view authority) {
  Parts parts;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    parts.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(Fault::unclosed_bracket);
    parts.host = authority.substr(1, close - 1);
    parts.bracketed = true;
    const auto rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::unexpected(Fault::text_after_bracket);
    if (!rest.empty()) parts.port = rest.substr(1);
    return parts;
  }
  const auto colon = authority.find(':');
  parts.host = authority.substr(0, colon);
  if (colon != std::string_view::npos) parts.port = authority.substr(colon + 1);
  return parts;
}

std::string_view of_url(std::string_view after_scheme) {
  return after_scheme.substr(0, after_scheme.find_first_of("/?#"));
}

std::string_view strip_brackets(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace zelvane_core::authority
