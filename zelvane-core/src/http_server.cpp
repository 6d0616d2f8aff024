// The Beast listener and the keep-alive connection loop, over TCP or TLS.
#include "zelvane_core/http_server.hpp"

#include <fmt/format.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <cstdio>
#include <iterator>

#include "zelvane_core/async.hpp"
#include "zelvane_core/async_net.hpp"
#include "zelvane_core/openssl.hpp"
#include "zelvane_core/slots.hpp"
#include "zelvane_core/text.hpp"

namespace zelvane_core::http_server {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using zelvane_core::async::use_nothrow;

namespace {

// Pause before accepting again after the system refused a connection.
constexpr std::chrono::milliseconds k_accept_backoff{100};

Request to_request(const http::request<http::string_body>& message) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) {
    request.headers[zelvane_core::text::to_lower(field.name_string())] = std::string(field.value());
  }
  request.body = message.body();
  return request;
}

http::response<http::string_body> to_response(const Reply& reply, unsigned version, bool keep_alive,
                                              const std::string& server_name) {
  http::response<http::string_body> response{static_cast<http::status>(reply.status), version};
  if (!server_name.empty()) response.set(http::field::server, server_name);
  for (const auto& [name, value] : reply.headers) response.set(name, value);
  response.body() = reply.body;
  response.keep_alive(keep_alive);
  response.prepare_payload();
  return response;
}

beast::tcp_stream& tcp_layer(beast::tcp_stream& stream) {
  return stream;
}
beast::tcp_stream& tcp_layer(beast::ssl_stream<beast::tcp_stream>& stream) {
  return beast::get_lowest_layer(stream);
}

// Answers a request that could not be read whole, then the connection ends.
template <class Stream>
asio::awaitable<void> refuse(Stream& stream, int status, std::string text, const Settings& settings) {
  auto response = to_response(Reply::text(status, std::move(text)), 11, false, settings.server_name);
  tcp_layer(stream).expires_after(settings.limits.io_timeout);
  co_await http::async_write(stream, response, use_nothrow);
}

// The request loop of one connection, once any TLS handshake is done.
template <class Stream>
asio::awaitable<void> serve_requests(Stream& stream, const Handler& handler, const Settings& settings) {
  const Limits& limits = settings.limits;
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(limits.max_body);
    parser.header_limit(static_cast<std::uint32_t>(limits.max_header));
    tcp_layer(stream).expires_after(limits.io_timeout);
    auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, use_nothrow);
    if (read_error == http::error::body_limit) {
      co_await refuse(stream, 413, "request body too large\n", settings);
      break;
    }
    if (read_error == http::error::header_limit) {
      co_await refuse(stream, 431, "request header too large\n", settings);
      break;
    }
    if (read_error) break;  // peer closed, timed out or sent something that is not HTTP

    const auto& message = parser.get();
    if (limits.max_fields != 0 &&
        static_cast<std::size_t>(std::distance(message.begin(), message.end())) > limits.max_fields) {
      co_await refuse(stream, 431, "too many header fields\n", settings);
      break;
    }
    Request request = to_request(message);
    boost::system::error_code peer_error;
    const auto peer = tcp_layer(stream).socket().remote_endpoint(peer_error);
    if (!peer_error) request.peer = peer.address().to_string();
    Reply reply;
    bool failed = false;
    try {
      reply = co_await handler(request);
    } catch (const std::exception& e) {
      failed = true;
      std::fputs(fmt::format("handler failed for {} {}: {}\n", request.method, request.path(), e.what()).c_str(),
                 stderr);
    }
    if (failed) reply = Reply::text(500, "internal error\n");
    if (settings.on_reply) settings.on_reply(request, reply.status);

    auto response = to_response(reply, message.version(), message.keep_alive(), settings.server_name);
    // HEAD: the length of what GET would send, without the body.
    if (message.method() == http::verb::head) {
      http::response<http::empty_body> head{response.base()};
      tcp_layer(stream).expires_after(limits.io_timeout);
      http::response_serializer<http::empty_body> serializer{head};
      auto [head_error, head_written] = co_await http::async_write(stream, serializer, use_nothrow);
      if (head_error || !head.keep_alive()) break;
      continue;
    }
    tcp_layer(stream).expires_after(limits.io_timeout);
    auto [write_error, written] = co_await http::async_write(stream, response, use_nothrow);
    if (write_error || !response.keep_alive()) break;
  }
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Handler> handler,
                                       std::shared_ptr<const Settings> settings) {
  beast::tcp_stream stream(std::move(socket));
  co_await serve_requests(stream, *handler, *settings);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> serve_tls_connection(tcp::socket socket, std::shared_ptr<const Handler> handler,
                                           std::shared_ptr<const Settings> settings) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *settings->tls);
  tcp_layer(stream).expires_after(settings->limits.io_timeout);
  // A client that does not trust our certificate ends here with an alert.
  auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_nothrow);
  if (handshake_error) co_return;
  co_await serve_requests(stream, *handler, *settings);
  tcp_layer(stream).expires_after(settings->limits.io_timeout);
  co_await stream.async_shutdown(use_nothrow);
}

// Holds one of the server's connection slots while the connection is served.
asio::awaitable<void> serve_counted(asio::awaitable<void> work, slots::Slot slot) {
  (void)slot;
  co_await std::move(work);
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

std::expected<tcp::acceptor, std::string> listen_on(const asio::any_io_executor& executor, const std::string& address,
                                                    std::uint16_t port) {
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) return std::unexpected(fmt::format("invalid address {}: {}", address, ec.message()));
  const tcp::endpoint endpoint(ip, port);
  tcp::acceptor acceptor(executor);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(fmt::format("cannot listen on {}:{}: {}", address, port, ec.message()));
  return acceptor;
}

namespace {

asio::awaitable<void> accept_on(tcp::acceptor& acceptor, const ServeConnection& serve, const AcceptFailed& failed,
                                const std::shared_ptr<async::TaskSignals>& connections) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      if (failed) failed(ec);
      async::steady_timer backoff(acceptor.get_executor(), k_accept_backoff);
      co_await backoff.async_wait();
      continue;
    }
    auto strand = asio::make_strand(acceptor.get_executor());
    if (connections) {
      connections->spawn(strand, serve(std::move(socket)));
    } else {
      asio::co_spawn(strand, serve(std::move(socket)), asio::detached);
    }
  }
}

asio::awaitable<void> accept_shared(std::shared_ptr<tcp::acceptor> acceptor, ServeConnection serve,
                                    std::shared_ptr<async::TaskSignals> connections) {
  co_await accept_on(*acceptor, serve, {}, connections);
}

}  // namespace

asio::awaitable<void> accept_connections(tcp::acceptor acceptor, ServeConnection serve, AcceptFailed failed,
                                         std::shared_ptr<async::TaskSignals> connections) {
  co_await accept_on(acceptor, serve, failed, connections);
}

std::function<void()> serve(tcp::acceptor acceptor, std::shared_ptr<const Handler> handler, Settings settings) {
  auto shared_settings = std::make_shared<const Settings>(std::move(settings));
  auto open = std::make_shared<std::atomic<std::size_t>>(0);
  ServeConnection serve_one = [handler = std::move(handler), shared_settings, open](tcp::socket socket) {
    auto slot = slots::Slot::try_take(open, shared_settings->limits.max_connections);
    if (!slot) {
      boost::system::error_code ignored;
      socket.close(ignored);  // over the cap: closed on arrival
      return serve_counted([]() -> asio::awaitable<void> { co_return; }(), slots::Slot(nullptr));
    }
    auto work = shared_settings->tls ? serve_tls_connection(std::move(socket), handler, shared_settings)
                                     : serve_connection(std::move(socket), handler, shared_settings);
    return serve_counted(std::move(work), std::move(*slot));
  };
  auto shared_acceptor = std::make_shared<tcp::acceptor>(std::move(acceptor));
  auto loop = accept_shared(shared_acceptor, std::move(serve_one), shared_settings->connections);
  if (shared_settings->listeners) {
    shared_settings->listeners->spawn(asio::make_strand(shared_acceptor->get_executor()), std::move(loop));
  } else {
    asio::co_spawn(shared_acceptor->get_executor(), std::move(loop), asio::detached);
  }
  return [shared_acceptor] {
    asio::post(shared_acceptor->get_executor(), [shared_acceptor] {
      boost::system::error_code ignored;
      shared_acceptor->close(ignored);
    });
  };
}

}  // namespace zelvane_core::http_server
