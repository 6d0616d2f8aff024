// The devserver's HTTP servers: the shared bounded Beast server
// (zelvane_core::http_server) with the devserver's name, its access log on
// standard error and its warning for addresses other machines can reach.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "devserver/http_types.hpp"
#include "devserver/services.hpp"
#include "zelvane_core/http_server.hpp"

namespace devserver {

// Answers one request. It may suspend (for example to delay on purpose).
using HttpHandler = zelvane_core::http_server::Handler;

// Request sizes (413, 431) and the deadline per read or write; an idle
// keep-alive connection is closed.
using HttpServerLimits = zelvane_core::http_server::Limits;

// A server-side TLS context holding one certificate chain and its key (PEM).
using zelvane_core::http_server::make_https_context;

// Binds address:port (0 = any free port), starts accepting on `io` and returns
// the bound port. Every request is passed to `handler`; a handler that throws
// yields 500. One access-log line per request goes to standard error. With
// `tls`, every connection first completes a TLS handshake within the I/O limit.
// The accept loop and the connections are tasks of `tasks`.
std::expected<std::uint16_t, std::string> serve_http(boost::asio::io_context& io, const std::string& address,
                                                     std::uint16_t port, std::shared_ptr<const HttpHandler> handler,
                                                     HttpServerLimits limits = {},
                                                     std::shared_ptr<boost::asio::ssl::context> tls = nullptr,
                                                     Tasks tasks = {});

}  // namespace devserver
