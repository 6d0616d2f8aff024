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
#include "forward.hpp"
#include "tcp_bytes.hpp"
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

// The local service, within the connect limit: the same dial as the tunnel's,
// direct. Failures are Io; the limit passing is Timeout.
awaitable<error::Result<tcp::socket>> connect_local(std::string host, std::uint16_t port,
                                                    std::chrono::milliseconds limit) {
  auto socket = co_await dial_within({}, std::move(host), port, limit);
  if (socket) co_return std::move(*socket);
  if (socket.error().io.code == std::errc::timed_out) {
    co_return std::unexpected(error::Error(Error::timeout(), error::Cause::timeout));
  }
  co_return std::unexpected(error::Error(Error::io(std::move(socket.error().io)), error::Cause::local));
}

// The server side of a forwarded connection up to its Accept. Without a
// challenge to answer first, Accept leaves with the handshake's last flight,
// or with its first as early data when the options ask for it and the
// resumed session allows it (a replay of it is refused: the server claims an
// identifier once).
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
  const auto how = context->options.early_data ? FirstBytes::early_data : FirstBytes::with_finished;
  auto stream = co_await open_tls(context, std::move(*frame), how);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  const int early = SSL_get_early_data_status(stream->native_handle());
  if (early == SSL_EARLY_DATA_ACCEPTED) {
    emit(Level::debug, "dravik-lib/src/client:early", "Accept went as TLS early data", {{"id", id.to_string()}});
  } else if (early == SSL_EARLY_DATA_REJECTED) {
    emit(Level::debug, "dravik-lib/src/client:early",
         "the server rejected the early data; Accept followed the handshake", {{"id", id.to_string()}});
  }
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

// The server side on a warm connection when there is one, else on a new one.
awaitable<error::Result<Delimited<TlsStream>>> claim_on(ContextPtr context, Uuid id,
                                                        std::optional<Delimited<TlsStream>> warm) {
  if (warm) co_return co_await accept_on_warm(std::move(context), id, std::move(*warm));
  co_return co_await claim_connection(std::move(context), id);
}

// A failed server side, carried out of the join with the local connect so
// that the local connect is cancelled at once.
struct ServerSideFailed {
  error::Error error;
};

// The server side, throwing its failure so that the join with the local
// connect cancels the other branch.
awaitable<Delimited<TlsStream>> claim_or_throw(ContextPtr context, Uuid id, std::optional<Delimited<TlsStream>> warm) {
  auto framed = co_await claim_on(std::move(context), id, std::move(warm));
  if (!framed) throw ServerSideFailed{std::move(framed.error())};
  co_return std::move(*framed);
}

// Which side a failed local step blames: a refused connect, or anything else.
ConnectionResult local_failure(const error::Error& failure) {
  const auto& core = failure.core();
  if (core.kind() == zelvane_core::error::Error::Kind::Io && core.io_error().code == std::errc::connection_refused) {
    return ConnectionResult::local_refused;
  }
  return ConnectionResult::local_error;
}

// Everything before the copying: the TLS connection (or a warm one), the
// challenge, Accept, the local service, and the bytes that arrived behind the framed messages. The
// local connect runs while the tunnel connection is set up: the two wait on
// different peers, and Accept is sent whatever the local service does. A
// failure names its side; a failed tunnel side cancels the local connect at
// once and counts first.
awaitable<SetUp> prepare_connection(ContextPtr context, Uuid id, std::optional<Delimited<TlsStream>> warm) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<Delimited<TlsStream>> framed;
  std::optional<error::Result<tcp::socket>> connected;
  try {
    auto claiming = claim_or_throw(context, id, std::move(warm));
    auto connecting = connect_local(context->local.host, context->local.port, context->options.local_connect_timeout);
    auto [claimed, local_socket] = co_await (std::move(claiming) && std::move(connecting));
    framed.emplace(std::move(claimed));
    connected.emplace(std::move(local_socket));
  } catch (ServerSideFailed& failed) {
    co_return std::unexpected(SetupFailure{std::move(failed.error), ConnectionResult::tunnel_error});
  }
  auto& local = *connected;
  if (!local) {
    const auto result = local_failure(local.error());
    co_return std::unexpected(SetupFailure{std::move(local.error()), result});
  }

  boost::system::error_code ignored;
  local->set_option(tcp::no_delay(true), ignored);
  apply_keepalive(*local, context->options.keepalive);

  auto parts = std::move(*framed).into_stream();
  if (!parts.leftover.empty()) {
    auto [ec, written] =
        co_await asio::async_write(*local, asio::buffer(parts.leftover), zelvane_core::async::use_nothrow);
    if (ec) co_return std::unexpected(SetupFailure{shared::copy_error(ec), ConnectionResult::local_error});
    if (written < parts.leftover.size()) {
      co_return std::unexpected(SetupFailure{error::Error(Error::io(zelvane_core::error::IoError::with_text(
                                                              std::errc::io_error, "failed to write whole buffer")),
                                                          error::Cause::local),
                                             ConnectionResult::local_error});
    }
  }
  co_return Prepared(std::move(*local), std::move(parts.stream));
}

}  // namespace

// A forwarded connection's peers are checked once bytes wait for them: one
// that answers nothing for the keepalive bound is gone.
shared::ProxyLimits join_limits(const Client::Context& context) {
  return {.dead_peer = context.options.keepalive.bound()};
}

void EndReport::operator()(ConnectionResult result, const error::Result<void>& outcome, std::uint64_t in,
                           std::uint64_t out) const {
  if (!observer) return;
  ConnectionEnd end;
  end.id = id;
  end.started = started;
  end.finished = std::chrono::system_clock::now();
  end.duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - steady_started);
  end.bytes_in = in;
  end.bytes_out = out;
  end.result = result;
  if (!outcome) end.error = outcome.error().display();
  observer->ended(end);
}

// The bytes of a joined connection's counted local socket, which is closed.
std::pair<std::uint64_t, std::uint64_t> finish_counting(const std::shared_ptr<Stats>& stats, int counted_fd) {
  if (stats) return stats->closed(counted_fd);
  if (counted_fd < 0) return {0, 0};
  const TcpBytes counts = tcp_bytes(counted_fd);
  ::close(counted_fd);
  return {counts.acked, counts.received};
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

awaitable<error::Result<void>> serve_connection(ContextPtr context, Uuid id) {
  auto joined = co_await prepare_connection(context, id, std::nullopt);
  if (!joined) co_return std::unexpected(std::move(joined.error().error));
  co_return co_await shared::proxy(std::move(*joined->local), std::move(joined->server), join_limits(*context));
}

awaitable<std::optional<SetUp>> set_up_connection(ContextPtr context, Uuid id, bool refuse,
                                                  std::optional<Delimited<TlsStream>> warm) {
  if (warm) emit(Level::debug, "dravik-lib/src/client:warm", "served by a warm connection", {{"id", id.to_string()}});
  if (refuse) {
    // Claimed with Accept so the server stops waiting for it, then closed by the caller.
    auto framed = co_await claim_on(std::move(context), id, std::move(warm));
    if (!framed)
      co_return SetUp(std::unexpected(SetupFailure{std::move(framed.error()), ConnectionResult::tunnel_error}));
    auto parts = std::move(*framed).into_stream();
    co_return SetUp(Prepared(std::nullopt, std::move(parts.stream)));
  }
  co_return co_await prepare_connection(std::move(context), id, std::move(warm));
}

}  // namespace dravik_lib::client
