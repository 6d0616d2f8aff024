// TCP connections to the tunnel server through a proxy: an HTTP CONNECT
// tunnel or a SOCKS5 connection, after which the socket carries the tunnel's
// TLS exactly as a direct connection would.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <string>

#include "dravik_lib/options.hpp"
#include "dravik_lib/proxy.hpp"

namespace dravik_lib::client {

// A socket connected through `proxy` to `host`:`port`. The error text names
// the proxy (never its password) and what it answered.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, proxy::ProxyError>> dial_through_proxy(
    proxy::ProxyUrl proxy, std::string host, std::uint16_t port);

// The dialer of Options::dial that connects through `proxy`; its errors carry
// dial_through_proxy's text, and a refusal its HTTP status.
Dialer proxy_dialer(proxy::ProxyUrl proxy);

// The HTTP CONNECT exchange on a socket already connected to the proxy.
boost::asio::awaitable<std::expected<void, proxy::ProxyError>> http_connect(boost::asio::ip::tcp::socket& socket,
                                                                            const proxy::ProxyUrl& proxy,
                                                                            const std::string& host,
                                                                            std::uint16_t port);

// The SOCKS5 exchange (RFC 1928, with RFC 1929 user name and password) on a
// socket already connected to the proxy.
boost::asio::awaitable<std::expected<void, std::string>> socks5_connect(boost::asio::ip::tcp::socket& socket,
                                                                        const proxy::ProxyUrl& proxy,
                                                                        const std::string& host, std::uint16_t port);

}  // namespace dravik_lib::client
