// TLS connections from the client to the tunnel server.
#include <boost/asio/ip/tcp.hpp>

#include "connect.hpp"
#include "context.hpp"
#include "dravik_lib/shared/delimited.hpp"
#include "dravik_lib/shared/tls_errors.hpp"
#include "proxy_dial.hpp"
#include "zelvane_core/async.hpp"

namespace dravik_lib::client {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using shared::TlsStream;
using zelvane_core::error::Error;

void emit(zelvane_core::log::Level level, std::string_view label, std::string_view message,
          std::initializer_list<zelvane_core::log::Field> fields) {
  zelvane_core::log::event(level, k_log_target, label, message, fields);
}

awaitable<error::Result<tcp::socket>> connect_server(std::string server_host, std::optional<proxy::ProxyUrl> proxy) {
  if (proxy) {
    auto tunnelled = co_await dial_through_proxy(std::move(*proxy), server_host, k_control_port);
    if (!tunnelled) co_return std::unexpected(Error::other("TCP connect error: " + tunnelled.error()));
    co_return std::move(*tunnelled);
  }
  auto socket = co_await connect_tcp(server_host, k_control_port);
  if (!socket) co_return std::unexpected(Error::other("TCP connect error: " + socket.error().text()));
  boost::system::error_code ignored;
  socket->set_option(tcp::no_delay(true), ignored);
  co_return std::move(*socket);
}

awaitable<error::Result<TlsStream>> handshake(tcp::socket socket, std::shared_ptr<const TlsClientConfig> tls,
                                              ServerName name) {
  SSL* ssl = tls->new_connection(name);
  if (ssl == nullptr)
    co_return std::unexpected(Error::other("TLS handshake error: " + shared::take_openssl_error_text()));
  TlsStream stream(std::move(socket), ssl, TlsStream::Role::client);
  auto [ec] = co_await stream.async_handshake(zelvane_core::async::use_nothrow);
  if (ec) co_return std::unexpected(Error::other("TLS handshake error: " + shared::stream_error_text(ec)));
  co_return std::move(stream);
}

awaitable<error::Result<TlsStream>> open_tls(ContextPtr context) {
  auto socket = co_await connect_server(context->server_host, context->proxy);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  co_return co_await handshake(std::move(*socket), context->tls, context->server_name);
}

}  // namespace dravik_lib::client
