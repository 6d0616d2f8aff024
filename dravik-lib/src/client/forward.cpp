// Forwarded connections: claiming one with Accept, joining it to the local
// service, and reporting how it ended.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include "connect.hpp"
#include "context.hpp"
#include "dravik_lib/shared/delimited.hpp"
#include "dravik_lib/shared/proxy.hpp"
#include "setup_gate.hpp"
#include "zelvane_core/async.hpp"
#include "zelvane_core/expected.hpp"

namespace dravik_lib::client {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using shared::Delimited;
using shared::TlsStream;
using shared::Uuid;
using zelvane_core::error::Error;
using zelvane_core::log::Level;

namespace {

// The local service, within the connect limit. Failures are Io; the limit passing is Timeout.
awaitable<error::Result<tcp::socket>> connect_local(std::string host, std::uint16_t port,
                                                    std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (connect_tcp(host, port) || timer.async_wait(zelvane_core::async::use_nothrow));
  if (outcome.index() == 1) co_return std::unexpected(Error::timeout());
  auto& socket = std::get<0>(outcome);
  if (!socket) co_return std::unexpected(Error::io(std::move(socket.error())));
  co_return std::move(*socket);
}

// A forwarded connection ready for copying: the local service and the server.
struct Joined {
  Joined(tcp::socket local_socket, TlsStream server_stream)
      : local(std::move(local_socket)), server(std::move(server_stream)) {}
  tcp::socket local;
  TlsStream server;
};

// The server side of a forwarded connection up to its Accept. Without a
// challenge to answer first, Accept leaves with the handshake's last flight.
awaitable<error::Result<Delimited<TlsStream>>> claim_connection(ContextPtr context, Uuid id) {
  shared::ClientMessage accept = shared::client_message::Accept(id);
  if (context->authenticator) {
    auto stream = co_await open_tls(context);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    Delimited<TlsStream> framed(std::move(*stream), context->options.reply_timeout);
    CO_TRY(co_await context->authenticator->client_handshake(framed));
    CO_TRY(co_await framed.send(std::move(accept)));
    co_return std::move(framed);
  }
  auto frame = shared::encode_message(accept);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  frame->push_back(shared::k_frame_delimiter);
  auto stream = co_await open_tls(context, std::move(*frame));
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return Delimited<TlsStream>(std::move(*stream));
}

// Accept on a connection opened ahead of its visitor. Should the write fail
// (the server closed it just now), a new connection claims `id` instead.
awaitable<error::Result<Delimited<TlsStream>>> accept_on_warm(ContextPtr context, Uuid id, Delimited<TlsStream> warm) {
  shared::ClientMessage accept = shared::client_message::Accept(id);
  auto sent = co_await warm.send(std::move(accept));
  if (sent) co_return std::move(warm);
  emit(Level::debug, "dravik-lib/src/client:warm", "warm connection failed at Accept, opening a new one",
       {{"id", id.to_string()}, {"err", sent.error().display()}});
  co_return co_await claim_connection(std::move(context), id);
}

// Everything before the copying: the TLS connection (or a warm one), the
// challenge, Accept, the local service, and the bytes that arrived behind the
// framed messages. The local connect runs while the tunnel connection is set
// up: the two wait on different peers, and Accept is sent whatever the local
// service does.
awaitable<error::Result<Joined>> prepare_connection(ContextPtr context, Uuid id,
                                                    std::optional<Delimited<TlsStream>> warm) {
  using namespace asio::experimental::awaitable_operators;
  auto claiming = warm ? accept_on_warm(context, id, std::move(*warm)) : claim_connection(context, id);
  auto connecting = connect_local(context->local.host, context->local.port, context->options.local_connect_timeout);
  auto [framed, local] = co_await (std::move(claiming) && std::move(connecting));
  if (!framed) co_return std::unexpected(std::move(framed.error()));
  if (!local) co_return std::unexpected(std::move(local.error()));

  boost::system::error_code ignored;
  local->set_option(tcp::no_delay(true), ignored);
  apply_keepalive(*local, context->options.keepalive);

  auto parts = std::move(*framed).into_stream();
  if (!parts.leftover.empty()) {
    auto [ec, written] =
        co_await asio::async_write(*local, asio::buffer(parts.leftover), zelvane_core::async::use_nothrow);
    if (ec) co_return std::unexpected(shared::copy_error(ec));
    if (written < parts.leftover.size()) {
      co_return std::unexpected(
          Error::io(zelvane_core::error::IoError::with_text(std::errc::io_error, "failed to write whole buffer")));
    }
  }
  co_return Joined(std::move(*local), std::move(parts.stream));
}

// How a forwarded connection ended, as a diagnostic event.
void report_exit(const std::string& id_text, const error::Result<void>& result) {
  if (result) {
    emit(Level::info, "dravik-lib/src/client:138", "connection exited", {{"id", id_text}});
  } else {
    emit(Level::warn, "dravik-lib/src/client:139", "connection exited with error",
         {{"id", id_text}, {"err", result.error().display()}});
  }
}

}  // namespace

awaitable<error::Result<void>> serve_connection(ContextPtr context, Uuid id) {
  auto joined = co_await prepare_connection(context, id, std::nullopt);
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  co_return co_await shared::proxy(std::move(joined->local), std::move(joined->server));
}

// One forwarded connection, inside the "proxy" span: its errors end here.
// Once the streams are joined the coroutine ends and only the join's small
// state stays alive while the connection idles.
awaitable<void> connection_task(ContextPtr context, Uuid id, std::shared_ptr<SetupGate> gate,
                                std::optional<Delimited<TlsStream>> warm) {
  const std::string id_text = id.to_string();
  emit(Level::info, "dravik-lib/src/client:142", "proxy", {{"id", id_text}});
  emit(Level::info, "dravik-lib/src/client:136", "new connection", {{"id", id_text}});
  if (warm) emit(Level::debug, "dravik-lib/src/client:warm", "served by a warm connection", {{"id", id_text}});
  auto stats = context->options.stats;
  auto joined = co_await prepare_connection(std::move(context), id, std::move(warm));
  gate->release();  // set-up is over either way: the next one may start
  gate.reset();
  if (!joined) {
    report_exit(id_text, std::unexpected(std::move(joined.error())));
    co_return;
  }
  // The stats count bytes on a duplicate of the local socket, closed when the join ends.
  const int counted_fd = stats ? ::dup(joined->local.native_handle()) : -1;
  if (stats) stats->opened(counted_fd);
  auto on_exit = [id_text, stats, counted_fd](error::Result<void> result) {
    if (stats) stats->closed(counted_fd);
    report_exit(id_text, result);
  };
  shared::async_proxy(std::move(joined->local), std::move(joined->server), std::move(on_exit));
}

}  // namespace dravik_lib::client
