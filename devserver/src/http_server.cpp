// The Beast listener and the keep-alive connection loop.
#include "devserver/http_server.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdio>

#include "devserver/listen.hpp"
#include "devserver/log_text.hpp"
#include "zelvane_core/async.hpp"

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

// Answers a request that could not be read whole, then the connection ends.
asio::awaitable<void> refuse(beast::tcp_stream& stream, int status, std::string text, HttpServerLimits limits) {
  auto response = to_response(HttpReply::text(status, std::move(text)), 11, false);
  stream.expires_after(limits.io_timeout);
  co_await http::async_write(stream, response, use_nothrow);
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const HttpHandler> handler,
                                       HttpServerLimits limits) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(limits.max_body);
    parser.header_limit(static_cast<std::uint32_t>(limits.max_header));
    stream.expires_after(limits.io_timeout);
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
      reply = co_await (*handler)(request);
    } catch (const std::exception& e) {
      failed = true;
      std::fputs(fmt::format("handler failed for {} {}: {}\n", request.method, request.path(), e.what()).c_str(),
                 stderr);
    }
    if (failed) reply = HttpReply::text(500, "internal error\n");
    access_log(request.method, request.path(), reply.status);

    auto response = to_response(reply, message.version(), message.keep_alive());
    stream.expires_after(limits.io_timeout);
    auto [write_error, written] = co_await http::async_write(stream, response, use_nothrow);
    if (write_error || !response.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

std::expected<std::uint16_t, std::string> serve_http(asio::io_context& io, const std::string& address,
                                                     std::uint16_t port, std::shared_ptr<const HttpHandler> handler,
                                                     HttpServerLimits limits) {
  auto acceptor = listen_on(io, address, port);
  if (!acceptor) return std::unexpected(acceptor.error());
  boost::system::error_code ec;
  const auto bound = acceptor->local_endpoint(ec).port();
  if (ec) return std::unexpected("cannot read the bound port: " + ec.message());
  ServeConnection serve = [shared_handler = std::move(handler), limits](tcp::socket socket) {
    return serve_connection(std::move(socket), shared_handler, limits);
  };
  asio::co_spawn(io, accept_connections(std::move(*acceptor), std::move(serve)), asio::detached);
  return bound;
}

}  // namespace devserver
