// Proxy URLs, NO_PROXY matching and the choice of the tunnel's proxy.
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <charconv>

#include "dravik_lib/proxy.hpp"

namespace dravik_lib::proxy {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    unsigned value = 0;
    if (i + 2 >= text.size()) return std::nullopt;
    const auto* first = text.data() + i + 1;
    auto [end, ec] = std::from_chars(first, first + 2, value, 16);
    if (ec != std::errc{} || end != first + 2) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

std::optional<boost::asio::ip::address> ip_literal(std::string_view text) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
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
    if (bits > x.size() * 8) return false;
    for (unsigned i = 0; i < bits; ++i) {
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
  if (host_ip) {
    const auto slash = rule.find('/');
    const auto rule_ip = ip_literal(rule.substr(0, slash));
    if (!rule_ip) return false;
    unsigned bits = rule_ip->is_v4() ? 32 : 128;
    if (slash != std::string_view::npos) {
      const auto digits = rule.substr(slash + 1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
      if (ec != std::errc{} || end != digits.data() + digits.size()) return false;
    }
    return same_prefix(*rule_ip, *host_ip, bits);
  }
  std::string name = lower(rule);
  if (name.starts_with('.')) name.erase(0, 1);
  if (name.ends_with('.')) name.pop_back();
  if (name.empty()) return false;
  return host == name ||
         (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.');
}

}  // namespace

std::string ProxyUrl::display() const {
  const char* scheme_text = scheme == Scheme::http ? "http" : scheme == Scheme::socks5 ? "socks5" : "socks5h";
  const bool v6 = host.find(':') != std::string::npos;
  return std::string(scheme_text) + "://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::expected<ProxyUrl, std::string> parse_url(std::string_view text) {
  ProxyUrl url;
  if (const auto separator = text.find("://"); separator != std::string_view::npos) {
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
  // The authority ends at the path, query or fragment, which a proxy URL does not use.
  const auto authority_end = text.find_first_of("/?#");
  std::string_view authority = text.substr(0, authority_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    const auto colon = userinfo.find(':');
    auto user = percent_decode(userinfo.substr(0, colon));
    auto password = percent_decode(colon == std::string_view::npos ? "" : userinfo.substr(colon + 1));
    if (!user || !password) return std::unexpected("invalid percent escape in the proxy user name or password");
    url.user = std::move(*user);
    url.password = std::move(*password);
  }
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("unclosed '[' in the proxy host");
    url.host = std::string(authority.substr(1, close - 1));
    if (!ip_literal(url.host) || !ip_literal(url.host)->is_v6()) return std::unexpected("invalid IPv6 proxy address");
    const auto rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::unexpected("unexpected text after the proxy address");
    if (!rest.empty()) port_text = rest.substr(1);
  } else {
    const auto colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (url.host.empty()) return std::unexpected("the proxy URL names no host");
  if (!port_text.empty()) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
      return std::unexpected("invalid proxy port '" + std::string(port_text) + "'");
    }
    url.port = static_cast<std::uint16_t>(port);
  }
  return url;
}

bool bypasses(std::string_view rules, std::string_view host) {
  std::string name = lower(host);
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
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
    if (flag->empty()) return std::nullopt;
    setting = std::make_pair(std::string("--proxy"), *flag);
  } else {
    setting = first_of({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  }
  if (!setting) return std::nullopt;
  if (const auto rules = first_of({"no_proxy", "NO_PROXY"}); rules && bypasses(rules->second, target_host)) {
    return std::nullopt;
  }
  auto url = parse_url(setting->second);
  if (!url) return std::unexpected("invalid proxy URL in " + setting->first + ": " + url.error());
  return Chosen{std::move(*url), setting->first};
}

}  // namespace dravik_lib::proxy
