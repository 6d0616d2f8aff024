// The Beast listener and the keep-alive connection loop, over TCP or TLS.
#include "devserver/http_server.hpp"

#include <fmt/format.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <cstdio>

#include "devserver/listen.hpp"
#include "devserver/log_text.hpp"
#include "zelvane_core/async.hpp"
#include "zelvane_core/openssl.hpp"

namespace devserver {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using zelvane_core::async::use_nothrow;

namespace {

constexpr std::string_view k_server_name = "zelvane-devserver";

HttpRequest to_request(const http::request<http::string_body>& message) {
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    request.headers[name] = std::string(field.value());
  }
  request.body = message.body();
  return request;
}

http::response<http::string_body> to_response(const HttpReply& reply, unsigned version, bool keep_alive) {
  http::response<http::string_body> response{static_cast<http::status>(reply.status), version};
  response.set(http::field::server, k_server_name);
  for (const auto& [name, value] : reply.headers) response.set(name, value);
  response.body() = reply.body;
  response.keep_alive(keep_alive);
  response.prepare_payload();
  return response;
}

void access_log(const std::string& method, const std::string& path, int status) {
  // Only the path: queries and bodies may carry codes or tokens. Both come
  // from the visitor, so they are escaped.
  std::fputs(fmt::format("{} {} {}\n", log_escape(method), log_escape(path), status).c_str(), stderr);
}

beast::tcp_stream& tcp_layer(beast::tcp_stream& stream) {
  return stream;
}
beast::tcp_stream& tcp_layer(beast::ssl_stream<beast::tcp_stream>& stream) {
  return beast::get_lowest_layer(stream);
}

// Answers a request that could not be read whole, then the connection ends.
template <class Stream>
asio::awaitable<void> refuse(Stream& stream, int status, std::string text, HttpServerLimits limits) {
  auto response = to_response(HttpReply::text(status, std::move(text)), 11, false);
  tcp_layer(stream).expires_after(limits.io_timeout);
  co_await http::async_write(stream, response, use_nothrow);
}

// The request loop of one connection, once any TLS handshake is done.
template <class Stream>
asio::awaitable<void> serve_requests(Stream& stream, const HttpHandler& handler, HttpServerLimits limits) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(limits.max_body);
    parser.header_limit(static_cast<std::uint32_t>(limits.max_header));
    tcp_layer(stream).expires_after(limits.io_timeout);
    auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, use_nothrow);
    if (read_error == http::error::body_limit) {
      co_await refuse(stream, 413, "request body too large\n", limits);
      break;
    }
    if (read_error == http::error::header_limit) {
      co_await refuse(stream, 431, "request header too large\n", limits);
      break;
    }
    if (read_error) break;  // peer closed, timed out or sent something that is not HTTP

    const auto& message = parser.get();
    HttpRequest request = to_request(message);
    HttpReply reply;
    bool failed = false;
    try {
      reply = co_await handler(request);
    } catch (const std::exception& e) {
      failed = true;
      std::fputs(fmt::format("handler failed for {} {}: {}\n", request.method, request.path(), e.what()).c_str(),
                 stderr);
    }
    if (failed) reply = HttpReply::text(500, "internal error\n");
    access_log(request.method, request.path(), reply.status);

    auto response = to_response(reply, message.version(), message.keep_alive());
    tcp_layer(stream).expires_after(limits.io_timeout);
    auto [write_error, written] = co_await http::async_write(stream, response, use_nothrow);
    if (write_error || !response.keep_alive()) break;
  }
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const HttpHandler> handler,
                                       HttpServerLimits limits) {
  beast::tcp_stream stream(std::move(socket));
  co_await serve_requests(stream, *handler, limits);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> serve_tls_connection(tcp::socket socket, std::shared_ptr<const HttpHandler> handler,
                                           HttpServerLimits limits, std::shared_ptr<asio::ssl::context> tls) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
  tcp_layer(stream).expires_after(limits.io_timeout);
  // A client that does not trust our certificate ends here with an alert.
  auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_nothrow);
  if (handshake_error) co_return;
  co_await serve_requests(stream, *handler, limits);
  tcp_layer(stream).expires_after(limits.io_timeout);
  co_await stream.async_shutdown(use_nothrow);
}

}  // namespace

std::expected<std::shared_ptr<asio::ssl::context>, std::string> make_https_context(const std::string& cert_pem,
                                                                                   const std::string& key_pem) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  ERR_clear_error();
  context->use_certificate_chain(asio::buffer(cert_pem), ec);
  if (ec) return std::unexpected("cannot use the serving certificate: " + zelvane_core::openssl::error_queue_text());
  context->use_private_key(asio::buffer(key_pem), asio::ssl::context::pem, ec);
  if (ec) return std::unexpected("cannot use the serving key: " + zelvane_core::openssl::error_queue_text());
  if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
    return std::unexpected("the serving key does not match its certificate: " +
                           zelvane_core::openssl::error_queue_text());
  }
  return context;
}

std::expected<std::uint16_t, std::string> serve_http(asio::io_context& io, const std::string& address,
                                                     std::uint16_t port, std::shared_ptr<const HttpHandler> handler,
                                                     HttpServerLimits limits, std::shared_ptr<asio::ssl::context> tls) {
  auto acceptor = listen_on(io, address, port);
  if (!acceptor) return std::unexpected(acceptor.error());
  boost::system::error_code ec;
  const auto bound = acceptor->local_endpoint(ec).port();
  if (ec) return std::unexpected("cannot read the bound port: " + ec.message());
  ServeConnection serve = [shared_handler = std::move(handler), limits, tls = std::move(tls)](tcp::socket socket) {
    if (tls) return serve_tls_connection(std::move(socket), shared_handler, limits, tls);
    return serve_connection(std::move(socket), shared_handler, limits);
  };
  asio::co_spawn(io, accept_connections(std::move(*acceptor), std::move(serve)), asio::detached);
  return bound;
}

}  // namespace devserver
