// The local admin address (`--metrics ADDR:PORT`): /metrics, /ready, /healthz,
// /api/tunnels and the status page, served by the shared bounded HTTP server
// on the program's own event loop. GET and HEAD only; nothing it serves holds
// a token, a key or certificate contents.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "zelvane_cli/observe/observatory.hpp"
#include "zelvane_core/http_server.hpp"

namespace zelvane_cli::observe {

// ADDR:PORT with an IPv4 address, or [IPv6]:PORT; PORT 0 picks a free port.
struct AdminAddress {
  std::string host;
  std::uint16_t port = 0;
};
std::expected<AdminAddress, std::string> parse_admin_address(const std::string& text);

// The admin server's bounds: small requests, few header fields, a short idle
// limit and a cap on connections, since it only ever answers GETs.
zelvane_core::http_server::Limits admin_limits(std::chrono::milliseconds io_timeout = std::chrono::seconds(10));

// The answer to one request, from what `observatory` knows now.
zelvane_core::http_server::Reply answer(Observatory& observatory, const zelvane_core::http_server::Request& request);

// Binds `address` and serves on `executor`; also samples the tunnels'
// throughput once a second. Returns the endpoint actually bound.
std::expected<boost::asio::ip::tcp::endpoint, std::string> start_admin_server(
    boost::asio::any_io_executor executor, const AdminAddress& address, std::shared_ptr<Observatory> observatory,
    zelvane_core::http_server::Limits limits = admin_limits());

// "Metrics on http://127.0.0.1:41321/\n", and before it a warning line when
// the address is not loopback (other machines can reach it).
std::string bound_lines(const boost::asio::ip::tcp::endpoint& endpoint, std::string& warning);

}  // namespace zelvane_cli::observe
