// One TLS connection of the tunnel server: the handshake, the challenge, and
// then either a control tunnel (Hello: a public listener, heartbeats and a
// Connection announcement per public connection) or a forwarded connection
// (Accept: joined to the public connection it claims).
#include <algorithm>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <variant>

#include "devserver/tunnel_server.hpp"
#include "dravik_lib/shared/delimited.hpp"
#include "dravik_lib/shared/proxy.hpp"
#include "dravik_lib/shared/tcp_liveness.hpp"
#include "dravik_lib/shared/tls_stream.hpp"
#include "zelvane_core/async.hpp"
#include "zelvane_core/async_deadline.hpp"
#include "zelvane_core/async_net.hpp"

namespace devserver::tunnel {
namespace {

// Connection messages the "connection-flood" switch sends on each control connection.
constexpr int k_flood_connections = 3000;

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using dravik_lib::shared::ServerDelimited;
using dravik_lib::shared::ServerMessage;
using dravik_lib::shared::TlsStream;
using dravik_lib::shared::Uuid;
using zelvane_core::async::use_nothrow;
using zelvane_core::async::with_deadline;
namespace client_message = dravik_lib::shared::client_message;
namespace server_message = dravik_lib::shared::server_message;

using Framed = ServerDelimited<TlsStream>;

// The peer of a plain or a no-throw socket, as "address:port".
template <class Socket>
std::string endpoint_text(const Socket& socket) {
  boost::system::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return "?";
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// Closes our side after a refusal, but first lets the peer read what was sent
// (an alert or an Error): closing with unread input would reset the connection.
awaitable<void> linger_close(const ServerState& state, TlsStream& stream) {
  co_await zelvane_core::async::drain_and_close(stream.socket(), seconds_duration(state.options().timings.linger_s));
}

// Sends a final Error and closes.
awaitable<void> refuse(const std::shared_ptr<ServerState>& state, Framed& framed, const std::string& peer,
                       std::string reason) {
  state->log("refused " + peer + ": " + reason);
  ServerMessage message = server_message::Error(std::move(reason));
  co_await framed.send(std::move(message));
  co_await linger_close(*state, framed.stream());
}

// The challenge exchange; false when the client did not answer correctly.
awaitable<bool> challenge_client(std::shared_ptr<ServerState> state, Framed& framed, std::string peer) {
  const Uuid challenge = Uuid::random();
  ServerMessage message = server_message::Challenge(challenge);
  // A failed send leaves nobody to tell, so this returns without a refusal.
  if (!co_await framed.send(std::move(message))) co_return false;
  auto reply = co_await framed.recv_timeout();
  // A receive error, the end of the stream and a message of another type all become a null answer,
  // and so are refused the same way.
  const auto* answer = reply && *reply ? std::get_if<client_message::Authenticate>(&**reply) : nullptr;
  // Without an authenticator, which happens when only the "challenge" fault is on, any
  // Authenticate message is accepted. Otherwise the answer must verify against the id sent above.
  const bool ok =
      answer != nullptr && (!state->authenticator() || state->authenticator()->verify(challenge, answer->answer));
  if (!ok) co_await refuse(state, framed, peer, "authentication failed");
  co_return ok;
}

// A live control tunnel and everything that runs for it on its strand.
class Tunnel {
 public:
  Tunnel(std::shared_ptr<ServerState> state, Framed control, tcp::acceptor listener, std::string domain,
         std::uint16_t port, std::string peer, asio::any_io_executor executor)
      : state_(std::move(state)),
        control_(std::move(control)),
        listener_(std::move(listener)),
        domain_(std::move(domain)),
        port_(port),
        peer_(std::move(peer)),
        serial_(state_->next_tunnel()),
        connections_(std::make_shared<std::atomic<std::size_t>>(0)),
        warm_(std::make_shared<std::atomic<std::size_t>>(0)),
        executor_(executor),
        heartbeat_timer_(executor) {}

  // Serves the tunnel (already registered) until the client closes the control connection.
  static awaitable<void> run(std::shared_ptr<Tunnel> self) {
    self->state_->log(self->domain_ + ": tunnel open on public port " + std::to_string(self->port_) + " for " +
                      self->peer_);
    self->state_->add_load(self->serial_, self->domain_, TunnelLoad{self->connections_, self->warm_});
    asio::co_spawn(self->executor_, heartbeats(self), asio::detached);
    asio::co_spawn(self->executor_, accept_public(self), asio::detached);
    for (;;) {
      auto message = co_await self->control_.recv_message();
      if (!message || !*message) break;
      self->state_->log(self->domain_ + ": ignored a message on the control connection");
    }
    self->close();
    self->state_->remove_load(self->serial_);
    self->state_->registry().remove(self->domain_, self->port_);
    self->state_->drop_tunnel(self->serial_);
    self->state_->log(self->domain_ + ": tunnel on public port " + std::to_string(self->port_) + " closed");
  }

 private:
  // Queues a message; one writer at a time keeps frames whole.
  static void send(const std::shared_ptr<Tunnel>& self, ServerMessage message) {
    if (self->closed_) return;
    self->outbox_.push_back(std::move(message));
    // A running writer picks up the new message itself. The flag needs no lock because the callers
    // and the writer share a strand.
    if (self->writing_) return;
    self->writing_ = true;
    asio::co_spawn(self->executor_, write_out(self), asio::detached);
  }

  static awaitable<void> write_out(std::shared_ptr<Tunnel> self) {
    while (!self->outbox_.empty() && !self->closed_) {
      // The message leaves the queue before the send suspends, as other coroutines may append to
      // the queue meanwhile.
      ServerMessage message = std::move(self->outbox_.front());
      self->outbox_.pop_front();
      // Closing the stream also ends the read in run(), which then does the unregistering.
      if (!co_await self->control_.send(std::move(message))) self->close();
    }
    // Nothing suspends between the last look at the queue and this reset, so no message can slip
    // in and be left without a writer.
    self->writing_ = false;
  }

  static awaitable<void> heartbeats(std::shared_ptr<Tunnel> self) {
    while (!self->closed_) {
      self->heartbeat_timer_.expires_after(seconds_duration(self->state_->options().timings.heartbeat_interval_s));
      auto [ec] = co_await self->heartbeat_timer_.async_wait();
      if (ec || self->closed_) co_return;
      send(self, server_message::Heartbeat());
    }
  }

  static awaitable<void> accept_public(std::shared_ptr<Tunnel> self) {
    while (!self->closed_) {
      auto [ec, socket] = co_await self->listener_.async_accept();
      if (self->closed_ || ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      const std::size_t cap = self->state_->options().max_tunnel_connections;
      if (self->connections_->load() >= cap) {
        self->state_->log(self->domain_ + ": public connection from " + endpoint_text(socket) +
                          " refused: " + std::to_string(cap) + " connections already (--max-tunnel-connections)");
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      const Uuid id = Uuid::random();
      self->state_->log(self->domain_ + ": public connection " + id.to_string() + " from " + endpoint_text(socket));
      PendingConnection pending{std::move(socket), self->domain_, self->serial_, ConnectionSlot(self->connections_)};
      self->state_->park(id, std::move(pending));
      send(self, server_message::Connection(id));
    }
  }

  void close() {
    // Both run() and a failed write call this, so a second call must do nothing.
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    // Closing the listener and cancelling the timer wake the coroutines waiting on them, which
    // then see closed_ and return.
    listener_.close(ignored);
    heartbeat_timer_.cancel();
    control_.stream().close();
  }

  std::shared_ptr<ServerState> state_;
  Framed control_;
  zelvane_core::async::tcp_acceptor listener_;
  std::string domain_;
  std::uint16_t port_;
  std::string peer_;
  std::uint64_t serial_;
  ConnectionSlot::Count connections_;  // public connections waiting or forwarded, and warm connections
  ConnectionSlot::Count warm_;         // forwarded connections opened ahead, waiting for their Accept
  asio::any_io_executor executor_;
  zelvane_core::async::steady_timer heartbeat_timer_;
  std::deque<ServerMessage> outbox_;
  bool writing_ = false;
  bool closed_ = false;
};

awaitable<void> open_tunnel(std::shared_ptr<ServerState> state, Framed framed, std::string peer,
                            dravik_lib::shared::HelloRequest request) {
  SSL* ssl = framed.stream().native_handle();
  const char* sni_text = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  const std::string sni = sni_text != nullptr ? sni_text : "";
  std::string domain = sni;
  std::uint16_t requested = 0;
  if (const auto* with_domain = std::get_if<dravik_lib::shared::WithDomain>(&request)) {
    domain = with_domain->domain;
    requested = with_domain->port;
  } else {
    requested = std::get<dravik_lib::shared::PortOnly>(request).port;
  }

  std::string refusal;
  if (domain.empty()) {
    refusal = "the hello names no domain";
  } else if (!sni.empty() && domain != sni) {
    refusal = "the hello's domain " + domain + " differs from the TLS server name " + sni;
  } else if (!certificate_names(SSL_get0_peer_certificate(ssl), domain)) {
    refusal = "the client certificate is not valid for " + domain;
  } else if (state->config().owner_of(domain) == nullptr) {
    refusal = "unknown domain " + domain;
  } else if (state->options().faults.has_tunnel("error-hello")) {
    refusal = std::string(k_error_hello_text);
  } else if (const auto& refused = state->options().faults.refused_domains;
             std::find(refused.begin(), refused.end(), domain) != refused.end()) {
    refusal = "the domain " + domain + " is refused by this server";
  }
  if (!refusal.empty()) {
    co_await refuse(state, framed, peer, std::move(refusal));
    co_return;
  }

  if (state->options().faults.has_tunnel("silent")) {
    state->log(domain + ": staying silent after the hello of " + peer);
    for (;;) {
      auto message = co_await framed.recv_message();
      if (!message || !*message) co_return;
    }
  }
  if (state->options().faults.has_tunnel("heartbeat-first")) {
    ServerMessage beat = server_message::Heartbeat();
    if (!co_await framed.send(std::move(beat))) co_return;
  }

  const auto executor = co_await asio::this_coro::executor;
  tcp::acceptor listener(executor);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address(state->options().tunnel_address, ec), requested);
  if (!ec) listener.open(endpoint.protocol(), ec);
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    co_await refuse(state, framed, peer, "cannot open public port " + std::to_string(requested) + ": " + ec.message());
    co_return;
  }
  const std::uint16_t port = listener.local_endpoint(ec).port();
  // A control connection's client always reads it, so bytes left
  // unacknowledged for the keepalive bound mean the client is gone.
  dravik_lib::shared::apply_user_timeout(framed.stream().socket().native_handle(),
                                         state->options().timings.keepalive().bound());
  // Registered before the client learns the port, so that it routes at once.
  state->registry().add(domain, port);
  ServerMessage hello = server_message::Hello(port);
  if (!co_await framed.send(std::move(hello))) {
    state->registry().remove(domain, port);
    co_return;
  }
  if (state->options().faults.has_tunnel("close-after-hello")) {
    // A hostile or broken server: the tunnel is granted and the control
    // connection closed at once (a client that reconnects gets the same).
    state->log(domain + ": closing the control connection of " + peer + " right after its Hello");
    state->registry().remove(domain, port);
    framed.stream().close();
    co_return;
  }
  if (state->options().faults.has_tunnel("connection-flood")) {
    // A hostile server: thousands of Connection messages for nobody, then the
    // control connection closes (a client that reconnects gets the same).
    state->log(domain + ": flooding " + peer + " with Connection messages");
    for (int i = 0; i < k_flood_connections; ++i) {
      ServerMessage announce = server_message::Connection(dravik_lib::shared::Uuid::random());
      if (!co_await framed.send(std::move(announce))) break;
    }
    state->registry().remove(domain, port);
    co_return;
  }
  auto tunnel = std::make_shared<Tunnel>(state, std::move(framed), std::move(listener), domain, port, peer, executor);
  co_await Tunnel::run(std::move(tunnel));
}

// The "close-mid-transfer" switch: bytes from the public side pass as usual,
// but only the first chunk from the client reaches the public side, then both
// connections are cut.
awaitable<void> copy_until_end(tcp::socket& from, TlsStream& to) {
  char chunk[dravik_lib::shared::k_copy_buffer_size];
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(chunk), use_nothrow);
    if (ec) co_return;
    // async_write completes only when all n bytes are written or an error occurs, so a slow client
    // also slows reading from the public side.
    auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(chunk, n), use_nothrow);
    if (write_ec) co_return;
  }
}

awaitable<void> forward_one_chunk(TlsStream& from, tcp::socket& to) {
  char chunk[dravik_lib::shared::k_copy_buffer_size];
  auto [ec, n] = co_await from.async_read_some(asio::buffer(chunk), use_nothrow);
  if (!ec) co_await asio::async_write(to, asio::buffer(chunk, n), use_nothrow);
}

awaitable<void> close_mid_transfer(tcp::socket public_side, TlsStream tunnel_side) {
  using namespace asio::experimental::awaitable_operators;
  // forward_one_chunk returns after one chunk, and that cancels the copy in the other direction.
  // Both work on references to this coroutine's parameters, which live until the cut below.
  co_await (copy_until_end(public_side, tunnel_side) || forward_one_chunk(tunnel_side, public_side));
  boost::system::error_code ignored;
  public_side.close(ignored);
  tunnel_side.socket().close(ignored);  // abrupt: no close_notify
}

// Joins a forwarded connection to the public connection `id` it claims. An
// identifier is claimed once: a second Accept for it (a replay of early data
// among them) finds nothing and is closed.
awaitable<void> forward(std::shared_ptr<ServerState> state, Framed framed, std::string peer, Uuid id, bool early) {
  auto pending = state->claim(id);
  if (!pending) {
    state->log(std::string(early ? "early-data Accept" : "Accept") + " from " + peer + " for unknown connection " +
               id.to_string() + (early ? " refused: claimed already or never announced" : ""));
    co_return;
  }
  if (!certificate_names(SSL_get0_peer_certificate(framed.stream().native_handle()), pending->domain)) {
    state->log("Accept from " + peer + " for " + id.to_string() + " refused: certificate not valid for " +
               pending->domain);
    co_return;
  }
  const std::string domain = pending->domain;
  state->log(domain + ": connection " + id.to_string() + " accepted by " + peer);
  auto parts = std::move(framed).into_stream();
  if (!parts.leftover.empty()) {
    auto [ec, n] = co_await asio::async_write(pending->socket, asio::buffer(parts.leftover), use_nothrow);
    if (ec) co_return;
  }
  if (state->options().faults.has_tunnel("close-mid-transfer")) {
    co_await close_mid_transfer(std::move(pending->socket), std::move(parts.stream));
    state->log(domain + ": connection " + id.to_string() + " cut mid-transfer");
    co_return;
  }
  // The join runs on its own once started: the frames of this coroutine and
  // of the connection's handshake are freed while the connection stays idle.
  const auto executor = co_await asio::this_coro::executor;
  auto on_end = [state, domain, id, slot = std::move(pending->slot)](dravik_lib::error::Result<void> result) {
    state->log(domain + ": connection " + id.to_string() + " closed" + (result ? "" : ": " + result.error().display()));
  };
  // A peer that answers nothing while bytes wait for it is gone; a slow
  // reader that answers the kernel's window probes is kept however long.
  const dravik_lib::shared::Keepalive keepalive = state->options().timings.keepalive();
  dravik_lib::shared::apply_keepalive(pending->socket.native_handle(), keepalive);
  const dravik_lib::shared::ProxyLimits limits{.dead_peer = keepalive.bound()};
  // Bound to a stop signal of its own: a stop past the grace ends it.
  dravik_lib::shared::async_proxy(
      std::move(pending->socket), std::move(parts.stream), limits,
      state->connections().bind(executor, asio::bind_executor(executor, std::move(on_end))));
}

}  // namespace

awaitable<void> serve_connection(std::shared_ptr<ServerState> state, tcp::socket socket) {
  const std::string peer = endpoint_text(socket);
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  dravik_lib::shared::apply_keepalive(socket.native_handle(), state->options().timings.keepalive());
  SSL* ssl = SSL_new(state->tls());
  if (ssl == nullptr) co_return;
  TlsStream stream(std::move(socket), ssl, TlsStream::Role::server);
  // Early data is taken where the tickets allow it, and never before a
  // challenge: its answer has to come first.
  const auto& options = state->options();
  if (options.early_data && !state->challenges() && !options.faults.has_tunnel("reject-early-data")) {
    stream.accept_early_data();
  }

  const auto handshake_timeout = seconds_duration(state->options().timings.handshake_timeout_s);
  auto handshake = co_await with_deadline(stream.async_handshake(use_nothrow), handshake_timeout);
  if (!handshake) {
    state->log("TLS handshake with " + peer + " timed out");
    co_return;
  }
  if (const auto [ec] = *handshake; ec) {
    state->log("TLS handshake with " + peer + " failed: " + dravik_lib::shared::stream_error_text(ec));
    co_await linger_close(*state, stream);
    co_return;
  }
  if (!authenticated(stream.native_handle())) {
    state->log("TLS handshake with " + peer + " ended without a verified client certificate");
    co_return;
  }

  Framed framed(std::move(stream), handshake_timeout);
  if (state->challenges() && !co_await challenge_client(state, framed, peer)) co_return;
  auto first = co_await first_message(state, framed, peer);
  if (!first) {
    state->log("no valid first message from " + peer + ": " + first.error().display());
    co_return;
  }
  if (!*first) co_return;
  const bool early = framed.stream().early_data_accepted();
  if (early && !std::holds_alternative<client_message::Accept>(**first)) {
    // Early data can be replayed: only an Accept, claimed once, may come that way.
    co_await refuse(state, framed, peer, "only Accept may come as TLS early data");
    co_return;
  }
  if (auto* hello = std::get_if<client_message::Hello>(&**first)) {
    co_await open_tunnel(state, std::move(framed), peer, std::move(hello->request));
  } else if (const auto* accept = std::get_if<client_message::Accept>(&**first)) {
    co_await forward(state, std::move(framed), peer, accept->id, early);
  } else {
    co_await refuse(state, framed, peer, "expected Hello or Accept");
  }
}

}  // namespace devserver::tunnel
