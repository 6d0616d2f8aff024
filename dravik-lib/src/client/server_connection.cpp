// TLS connections from the client to the tunnel server.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "connect.hpp"
#include "context.hpp"
#include "dravik_lib/shared/delimited.hpp"
#include "dravik_lib/shared/tls_errors.hpp"
#include "zelvane_core/async.hpp"
#include "zelvane_core/async_deadline.hpp"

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

awaitable<error::Result<tcp::socket>> connect_server(std::string server_host, const Options& options) {
  auto socket = co_await dial_within(options.dial, std::move(server_host), k_control_port, options.connect_timeout);
  if (!socket) {
    auto core = Error::other("TCP connect error: " + socket.error().io.text());
    if (socket.error().proxy_refused) {
      co_return std::unexpected(error::Error::proxy_refusal(std::move(core), socket.error().http_status));
    }
    const auto cause = socket.error().io.code == std::errc::timed_out ? error::Cause::timeout : error::Cause::network;
    co_return std::unexpected(error::Error(std::move(core), cause));
  }
  boost::system::error_code ignored;
  socket->set_option(tcp::no_delay(true), ignored);
  apply_keepalive(*socket, options.keepalive);
  co_return std::move(*socket);
}

awaitable<error::Result<TlsStream>> handshake(tcp::socket socket, std::shared_ptr<const TlsClientConfig> tls,
                                              ServerName name, std::chrono::milliseconds limit, std::string first_bytes,
                                              FirstBytes how) {
  SSL* ssl = tls->new_connection(name);
  if (ssl == nullptr) {
    co_return std::unexpected(
        error::Error(Error::other("TLS handshake error: " + shared::take_openssl_error_text()), error::Cause::local));
  }
  TlsStream stream(std::move(socket), ssl, TlsStream::Role::client);
  if (!first_bytes.empty() && how == FirstBytes::early_data) {
    stream.write_early(std::move(first_bytes));
  } else if (!first_bytes.empty()) {
    stream.write_with_handshake(std::move(first_bytes));
  }
  auto outcome =
      co_await zelvane_core::async::with_deadline(stream.async_handshake(zelvane_core::async::use_nothrow), limit);
  if (!outcome) {
    co_return std::unexpected(
        error::Error(Error::other("TLS handshake error: deadline has elapsed"), error::Cause::timeout));
  }
  const auto [ec] = *outcome;
  if (ec) co_return std::unexpected(error::Error::from_stream(ec, "TLS handshake error: "));
  co_return std::move(stream);
}

awaitable<error::Result<TlsStream>> open_tls(ContextPtr context, std::string first_bytes, FirstBytes how) {
  auto socket = co_await connect_server(context->server_host, context->options);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  co_return co_await handshake(std::move(*socket), context->tls, context->server_name,
                               context->options.handshake_timeout, std::move(first_bytes), how);
}

}  // namespace dravik_lib::client
