// Proxy URLs, NO_PROXY matching and the choice of the tunnel's proxy.
#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <charconv>

#include "dravik_lib/proxy.hpp"
#include "zelvane_core/authority.hpp"
#include "zelvane_core/text.hpp"

namespace dravik_lib::proxy {
namespace {

std::string lower(std::string_view text) {
  return zelvane_core::text::to_lower(text);
}

// Yields nullopt if any escape is malformed, so a mistyped password is reported instead of being
// sent half decoded.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    unsigned value = 0;
    // Two digits must follow the percent sign. In "a%41" i is 1 and 3 < 4 passes; in "a%4" 3 >= 3
    // fails.
    if (i + 2 >= text.size()) return std::nullopt;
    const auto* first = text.data() + i + 1;
    auto [end, ec] = std::from_chars(first, first + 2, value, 16);
    // The end check rejects escapes such as "%4g", where from_chars stops happily after one digit.
    if (ec != std::errc{} || end != first + 2) return std::nullopt;
    out += static_cast<char>(value);
    // Skips the two digits; the loop's own increment steps over the percent sign.
    i += 2;
  }
  return out;
}

std::optional<boost::asio::ip::address> ip_literal(std::string_view text) {
  text = zelvane_core::authority::strip_brackets(text);
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// True when the first `bits` bits of `a` and `b` (same family) agree.
bool same_prefix(const boost::asio::ip::address& a, const boost::asio::ip::address& b, unsigned bits) {
  if (a.is_v4() != b.is_v4()) return false;
  auto compare = [bits](const auto& x, const auto& y) {
    // A prefix longer than the address, such as /33 for IPv4, matches nothing and would otherwise
    // index past the array. A prefix of 0 matches every address of the family.
    if (bits > x.size() * 8) return false;
    for (unsigned i = 0; i < bits; ++i) {
      // Bits count from the most significant end of each byte: bit 10 is in byte 1 under mask 0x80
      // >> 2 = 0x20.
      const unsigned mask = 0x80u >> (i % 8);
      if ((x[i / 8] & mask) != (y[i / 8] & mask)) return false;
    }
    return true;
  };
  if (a.is_v4()) return compare(a.to_v4().to_bytes(), b.to_v4().to_bytes());
  return compare(a.to_v6().to_bytes(), b.to_v6().to_bytes());
}

// One NO_PROXY entry against the normalised host (lower case, no brackets, no final dot).
bool rule_covers(std::string_view rule, const std::string& host,
                 const std::optional<boost::asio::ip::address>& host_ip) {
  if (rule == "*") return true;
  // A host that is an address is compared with address rules alone; a rule that is a name cannot
  // cover it.
  if (host_ip) {
    const auto slash = rule.find('/');
    const auto rule_ip = ip_literal(rule.substr(0, slash));
    if (!rule_ip) return false;
    // Without a slash the full length applies, so the rule covers exactly one address.
    unsigned bits = rule_ip->is_v4() ? 32 : 128;
    if (slash != std::string_view::npos) {
      const auto digits = rule.substr(slash + 1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
      if (ec != std::errc{} || end != digits.data() + digits.size()) return false;
    }
    return same_prefix(*rule_ip, *host_ip, bits);
  }
  std::string name = lower(rule);
  // ".example.com" and "example.com" thus mean the same: the domain itself and everything below
  // it.
  if (name.starts_with('.')) name.erase(0, 1);
  if (name.ends_with('.')) name.pop_back();
  if (name.empty()) return false;
  // The dot test keeps suffix matches on label borders. For rule "example.com", host
  // "a.example.com" has a dot at 13 - 11 - 1 = 1 and matches, while "badexample.com" has 'd' at
  // index 2 and does not.
  return host == name ||
         (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.');
}

}  // namespace

std::string ProxyUrl::display() const {
  const char* scheme_text = scheme == Scheme::http ? "http" : scheme == Scheme::socks5 ? "socks5" : "socks5h";
  // parse_url stores an IPv6 host without brackets, so they are put back here to keep the port
  // separable.
  const bool v6 = host.find(':') != std::string::npos;
  return std::string(scheme_text) + "://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::expected<ProxyUrl, std::string> parse_url(std::string_view text) {
  ProxyUrl url;
  // A scheme is letters, digits, '+', '-' and '.'; anything else before "://"
  // belongs to the user information of a URL without a scheme.
  auto is_scheme = [](std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
    });
  };
  if (const auto separator = text.find("://");
      separator != std::string_view::npos && is_scheme(text.substr(0, separator))) {
    const std::string scheme = lower(text.substr(0, separator));
    if (scheme == "http") {
      url.scheme = Scheme::http;
    } else if (scheme == "socks5") {
      url.scheme = Scheme::socks5;
    } else if (scheme == "socks5h") {
      url.scheme = Scheme::socks5h;
    } else if (scheme == "https") {
      return std::unexpected("HTTPS proxies are not supported; use an http:// proxy URL");
    } else if (scheme.starts_with("socks4")) {
      return std::unexpected("SOCKS4 proxies are not supported; use socks5:// or socks5h://");
    } else {
      return std::unexpected("unsupported proxy scheme '" + scheme + "' (use http://, socks5:// or socks5h://)");
    }
    text.remove_prefix(separator + 3);
  }
  // The user information ends at the last '@': a proxy URL has no path,
  // query or fragment that could hold one, so a password may contain '/', '?'
  // or '#' unescaped. The authority after it ends at the path, if any.
  std::string_view authority = text;
  std::optional<std::string_view> userinfo;
  if (const auto at = text.rfind('@'); at != std::string_view::npos) {
    userinfo = text.substr(0, at);
    authority = text.substr(at + 1);
  }
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Every message from here on names the proxy by its host and port text, never by its user information.
  auto parts = zelvane_core::authority::split(authority);
  if (!parts) {
    return std::unexpected(parts.error() == zelvane_core::authority::Fault::unclosed_bracket
                               ? "unclosed '[' in the proxy host"
                               : "unexpected text after the proxy address");
  }
  url.host = std::string(parts->host);
  if (url.host.empty()) return std::unexpected("the proxy URL names no host");
  if (parts->bracketed && (!ip_literal(url.host) || !ip_literal(url.host)->is_v6())) {
    return std::unexpected("invalid IPv6 proxy address");
  }
  const std::string shown_host = parts->bracketed ? "[" + url.host + "]" : url.host;
  if (parts->port && !parts->port->empty()) {
    const std::string_view port_text = *parts->port;
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
      return std::unexpected("invalid port for proxy host " + shown_host + " (a number from 1 to 65535)");
    }
    url.port = static_cast<std::uint16_t>(port);
  }
  if (userinfo) {
    const auto colon = userinfo->find(':');
    auto user = percent_decode(userinfo->substr(0, colon));
    auto password = percent_decode(colon == std::string_view::npos ? "" : userinfo->substr(colon + 1));
    if (!user || !password) {
      return std::unexpected("invalid percent escape in the user name or password for proxy " + shown_host + ":" +
                             std::to_string(url.port));
    }
    url.user = std::move(*user);
    url.password = std::move(*password);
  }
  return url;
}

bool bypasses(std::string_view rules, std::string_view host) {
  std::string name = lower(zelvane_core::authority::strip_brackets(host));
  if (name.ends_with('.')) name.pop_back();
  const auto host_ip = ip_literal(name);
  size_t pos = 0;
  while (pos < rules.size()) {
    const auto end = rules.find_first_of(", \t", pos);
    const auto rule = rules.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!rule.empty() && rule_covers(rule, name, host_ip)) return true;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return false;
}

// An empty optional means a direct connection; an error means that the setting which applies is
// not a valid proxy URL.
std::expected<std::optional<Chosen>, std::string> choose(const std::optional<std::string>& flag,
                                                         std::string_view target_host, const Lookup& environment) {
  // First set and non-empty of each pair wins; curl reads the lower-case spelling first.
  auto first_of =
      [&environment](std::initializer_list<const char*> names) -> std::optional<std::pair<std::string, std::string>> {
    for (const char* name : names) {
      auto value = environment(name);
      if (value && !value->empty()) return std::make_pair(std::string(name), std::move(*value));
    }
    return std::nullopt;
  };
  std::optional<std::pair<std::string, std::string>> setting;
  if (flag) {
    // An empty flag is an explicit request for no proxy, so the environment is not consulted.
    if (flag->empty()) return std::nullopt;
    setting = std::make_pair(std::string("--proxy"), *flag);
  } else {
    setting = first_of({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  }
  if (!setting) return std::nullopt;
  // The bypass rules apply to the flag as well as to the environment. They come before parsing, so
  // a malformed URL goes unreported when the target bypasses the proxy anyway.
  if (const auto rules = first_of({"no_proxy", "NO_PROXY"}); rules && bypasses(rules->second, target_host)) {
    return std::nullopt;
  }
  auto url = parse_url(setting->second);
  if (!url) return std::unexpected("invalid proxy URL in " + setting->first + ": " + url.error());
  return Chosen{std::move(*url), setting->first};
}

}  // namespace dravik_lib::proxy
