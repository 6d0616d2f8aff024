// The authority part of a URL or a Host header ("user@host:port"), split once
// for every module: user information, host (an IPv6 literal without its
// brackets) and port text.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

namespace zelvane_core::authority {

struct Parts {
  std::optional<std::string_view> userinfo;  // before the last '@', when there is one
  std::string_view host;                     // without the brackets of an IPv6 literal
  bool bracketed = false;                    // the host was written "[...]"
  std::optional<std::string_view> port;      // after the ':' that ends the host, when there is one
};

enum class Fault {
  unclosed_bracket,    // "[" without its "]"
  text_after_bracket,  // "[::1]x": neither the end nor ':' after the "]"
};

// Splits `authority` (no scheme, no path). The host ends at the first ':'
// unless it is bracketed; the port is not checked, the caller knows its rules.
std::expected<Parts, Fault> split(std::string_view authority);

// The authority of `url` after "scheme://": up to the path, query or fragment.
std::string_view of_url(std::string_view after_scheme);

// "[::1]" as "::1"; any other text as it is.
std::string_view strip_brackets(std::string_view host);

}  // namespace zelvane_core::authority
