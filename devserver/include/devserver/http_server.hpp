// A small HTTP/1.1 server on Boost.Beast: one listener, keep-alive
// connections, a cap on request sizes and a deadline on every read and write,
// over plain TCP or, given a serving identity, over TLS.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "devserver/http_types.hpp"

namespace devserver {

// Answers one request. It may suspend (for example to delay on purpose).
using HttpHandler = std::function<boost::asio::awaitable<HttpReply>(HttpRequest)>;

struct HttpServerLimits {
  std::size_t max_body = 1024 * 1024;   // larger request bodies get 413
  std::size_t max_header = 16 * 1024;   // larger request heads get 431
  std::chrono::seconds io_timeout{30};  // per read or write; an idle keep-alive connection is closed
};

// A server-side TLS context holding one certificate chain and its key (PEM).
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_https_context(const std::string& cert_pem,
                                                                                          const std::string& key_pem);

// Binds address:port (0 = any free port), starts accepting on `io` and returns
// the bound port. Every request is passed to `handler`; a handler that throws
// yields 500. One access-log line per request goes to standard error. With
// `tls`, every connection first completes a TLS handshake within the I/O limit.
std::expected<std::uint16_t, std::string> serve_http(boost::asio::io_context& io, const std::string& address,
                                                     std::uint16_t port, std::shared_ptr<const HttpHandler> handler,
                                                     HttpServerLimits limits = {},
                                                     std::shared_ptr<boost::asio::ssl::context> tls = nullptr);

}  // namespace devserver
