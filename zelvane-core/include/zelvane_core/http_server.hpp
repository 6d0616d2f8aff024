// A small bounded HTTP/1.1 server on Boost.Beast: keep-alive connections, caps
// on request size, header fields and open connections, and a deadline on every
// read and write, over plain TCP or, given a serving identity, over TLS. The
// devserver's API and zelvane's admin address both run on it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zelvane_core/async_tasks.hpp"

namespace zelvane_core::http_server {

struct Request {
  std::string method;                          // "GET", "POST", ...
  std::string target;                          // path with query, e.g. "/api/v1/domains/cli"
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string peer;  // the client's address ("127.0.0.1"), empty when unknown

  std::string path() const { return target.substr(0, target.find('?')); }
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static Reply json(int status, std::string body) {
    return {status, {{"Content-Type", "application/json"}}, std::move(body)};
  }
  static Reply text(int status, std::string body) {
    return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
  }
  static Reply html(int status, std::string body) {
    return {status, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(body)};
  }
};

// Answers one request. It may suspend (for example to delay on purpose).
using Handler = std::function<boost::asio::awaitable<Reply>(Request)>;

struct Limits {
  std::size_t max_body = 1024 * 1024;  // larger request bodies get 413
  std::size_t max_header = 16 * 1024;  // larger request heads get 431
  std::size_t max_fields = 0;          // more header fields get 431; 0: no cap beyond max_header
  // Per request read (head and body) or reply write; a connection idle or
  // trickling past it is closed without an answer.
  std::chrono::milliseconds io_timeout{std::chrono::seconds(30)};
  // Connections served at once; past it a new one is closed on arrival. 0: no cap.
  std::size_t max_connections = 0;
};

// Everything about a server beyond its listener.
struct Settings {
  Limits limits;
  std::string server_name;  // the Server header; empty: none
  // Hears each answered request (for an access log), after the handler.
  std::function<void(const Request&, int status)> on_reply;
  // When set, every connection first completes a TLS handshake within the I/O limit.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // When set, the accept loop is a task of `listeners` and each connection one
  // of `connections`: emitting them stops accepting and ends the connections.
  std::shared_ptr<async::TaskSignals> listeners;
  std::shared_ptr<async::TaskSignals> connections;
};

// A server-side TLS context holding one certificate chain and its key (PEM).
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_https_context(const std::string& cert_pem,
                                                                                          const std::string& key_pem);

// A socket listening on `address`:`port` (0: any free port), with address
// reuse, or why it could not be opened: "invalid address A: …" or
// "cannot listen on A:P: …".
std::expected<boost::asio::ip::tcp::acceptor, std::string> listen_on(const boost::asio::any_io_executor& executor,
                                                                     const std::string& address, std::uint16_t port);

// Serves one accepted connection.
using ServeConnection = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;
// Hears why an accept failed, before the pause.
using AcceptFailed = std::function<void(const boost::system::error_code&)>;

// Accepts connections until the acceptor is closed (or the loop is cancelled)
// and runs `serve` for each on a strand of its own, as a task of `connections`
// when given. When the system refuses a connection (out of descriptors, say)
// it tells `failed` (when given) and pauses briefly instead of spinning.
boost::asio::awaitable<void> accept_connections(boost::asio::ip::tcp::acceptor acceptor, ServeConnection serve,
                                                AcceptFailed failed = {},
                                                std::shared_ptr<async::TaskSignals> connections = {});

// Starts serving HTTP on `acceptor` (already listening) on its executor. Every
// request is passed to `handler`; a handler that throws yields 500. The
// result stops accepting (from any thread); open connections end at their
// next idle limit.
std::function<void()> serve(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Handler> handler,
                            Settings settings);

}  // namespace zelvane_core::http_server
