// Proxy settings of the tunnel client: proxy URLs (HTTP CONNECT and SOCKS5),
// the NO_PROXY rules as curl reads them, and the choice between the --proxy
// flag and the proxy variables of the process environment.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dravik_lib/error.hpp"
#include "dravik_lib/options.hpp"

namespace dravik_lib::proxy {

// How the tunnel's TCP connection is asked of the proxy.
enum class Scheme {
  http,     // HTTP CONNECT
  socks5,   // SOCKS5, the target name resolved here
  socks5h,  // SOCKS5, the target name resolved by the proxy
};

// Port of a proxy URL that names none (curl's default).
inline constexpr std::uint16_t k_default_proxy_port = 1080;

// One proxy, parsed from a URL such as http://user:pass@proxy.lan:3128.
struct ProxyUrl {
  Scheme scheme = Scheme::http;
  std::string host;  // a name or an IP literal, without brackets
  std::uint16_t port = k_default_proxy_port;
  std::optional<std::string> user;  // percent-decoded
  std::string password;             // percent-decoded; never shown

  // The URL without user and password, for messages: "http://proxy.lan:3128".
  std::string display() const;
};

// Parses a proxy URL; a URL without a scheme is an HTTP proxy. Errors say what
// is wrong without repeating the URL (it may hold a password).
std::expected<ProxyUrl, std::string> parse_url(std::string_view text);

// True when the NO_PROXY list `rules` exempts `host` from the proxy: "*", a
// host name or domain suffix ("example.com" and ".example.com" both cover
// a.example.com), an IP address, or an address range in CIDR form.
bool bypasses(std::string_view rules, std::string_view host);

// A failure of the exchange with a proxy: what went wrong, the HTTP status
// of an HTTP proxy's refusal, and the text, which names the proxy by host and
// port (never its user or password) and what it answered.
struct ProxyError {
  enum class Kind {
    unreachable,  // no TCP connection to the proxy
    refused,      // the proxy answered, and refused the connection
    bad_answer,   // the proxy's answer is not what the protocol allows, or it closed early
  };
  Kind kind = Kind::bad_answer;
  std::optional<int> http_status;  // for `refused` by an HTTP proxy: 407, 403, 502...
  std::string text;
};

// Reads one variable of an environment the caller chose (the command line
// passes the one the user started the program with); the library has none.
using Lookup = std::function<std::optional<std::string>(const std::string&)>;

// Where the proxy of a connection came from, for messages.
struct Chosen {
  ProxyUrl url;
  std::string source;  // "--proxy", "HTTPS_PROXY", "all_proxy", ...
};

// The proxy for connections to `target_host`: the flag's URL when given (an
// empty flag means no proxy), else https_proxy/HTTPS_PROXY, else
// all_proxy/ALL_PROXY; nothing when no_proxy/NO_PROXY exempts the host. An
// unusable URL is an error that names where it came from.
std::expected<std::optional<Chosen>, std::string> choose(const std::optional<std::string>& flag,
                                                         std::string_view target_host, const Lookup& environment);

// The dialer of Options::dial for connections to `target_host`: through the
// proxy that choose() picks, else empty (direct). An unusable proxy setting is
// a local error, "TCP connect error: invalid proxy URL in ...".
error::Result<client::Dialer> dialer_for(const std::optional<std::string>& flag, std::string_view target_host,
                                         const Lookup& environment);

}  // namespace dravik_lib::proxy
