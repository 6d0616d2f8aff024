// Client: opening the control connection (certificate files, TLS, hello) and
// the control loop that starts a task for each announced connection.
#include "dravik_lib/client.hpp"

#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "context.hpp"
#include "forwarded_set.hpp"
#include "warm_pool.hpp"
#include "zelvane_core/async.hpp"
#include "zelvane_core/expected.hpp"
#include "zelvane_core/log.hpp"

namespace dravik_lib::client {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using shared::Delimited;
using shared::TlsStream;
using shared::Uuid;
using zelvane_core::error::Error;
using zelvane_core::log::Level;
namespace server_message = shared::server_message;

namespace {

// The TLS configuration from the configured identity and trust. The key is
// wiped once OpenSSL holds its own copy.
error::Result<std::shared_ptr<const TlsClientConfig>> build_tls(Identity& identity, const std::string& trust_pem) {
  auto trust = load_trust_store(trust_pem);
  if (!trust) {
    OPENSSL_cleanse(identity.key.data(), identity.key.size());
    return std::unexpected(std::move(trust.error()));
  }
  auto config = TlsClientConfig::build(std::move(*trust), identity.chain, identity.key);
  OPENSSL_cleanse(identity.key.data(), identity.key.size());
  if (!config) return std::unexpected(std::move(config.error()));
  return std::shared_ptr<const TlsClientConfig>(std::move(*config));
}

// Reads the control connection until it ends, admitting each Connection
// into the tunnel's forwarded connections. A stop of the set closes the
// control connection from the loop's strand and the loop returns success.
awaitable<error::Result<void>> control_loop(ContextPtr context, Delimited<TlsStream> control,
                                            std::shared_ptr<ControlLink> link) {
  struct Ended {
    ControlLink& link;
    ~Ended() {
      link.ended = true;
      link.close = nullptr;
    }
  } ended{*link};
  if (link->stop_requested) co_return error::Result<void>{};
  std::shared_ptr<WarmPool> pool;
  if (context->options.pool > 0) {
    pool = std::make_shared<WarmPool>(context, link);
    pool->start();
  }
  // However the loop ends, the warm connections go with the control connection.
  struct StopPool {
    std::shared_ptr<WarmPool>& pool;
    ~StopPool() {
      if (pool) pool->stop();
    }
  } stop_pool{pool};
  // A stop (or drain) closes the warm connections first, then the control connection.
  link->close = [&control, &pool] {
    if (pool) pool->stop();
    control.stream().close();
  };
  for (;;) {
    auto message = co_await control.recv_message();
    if (link->stop_requested) co_return error::Result<void>{};
    if (!message) co_return std::unexpected(std::move(message.error()));
    if (!*message) co_return error::Result<void>{};
    if (std::holds_alternative<server_message::Hello>(**message)) {
      emit(Level::warn, "dravik-lib/src/client:129", "unexpected hello");
    } else if (std::holds_alternative<server_message::Challenge>(**message)) {
      emit(Level::warn, "dravik-lib/src/client:130", "unexpected challenge");
    } else if (const auto* connection = std::get_if<server_message::Connection>(&**message)) {
      if (!pool || !pool->serve(connection->id)) context->forwarded->admit(context, connection->id, link);
    } else if (const auto* failure = std::get_if<server_message::Error>(&**message)) {
      emit(Level::error, "dravik-lib/src/client:145", "server error", {{"err", failure->message}});
    }
    // Heartbeat: nothing to do, nothing to answer.
  }
}

// The executor forwarded connections take their strands from: the caller's,
// or the one beneath it when the caller runs on a strand (as a supervisor
// does). Strands made from a strand all run one at a time on it, so every
// connection's handshake and copying would wait on every other's.
asio::any_io_executor unstranded(asio::any_io_executor executor) {
  while (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    executor = strand->get_inner_executor();
  }
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    executor = strand->get_inner_executor();
  }
  return executor;
}

awaitable<error::Result<void>> run_listen(ContextPtr context, Delimited<TlsStream> control) {
  const auto base = unstranded(co_await asio::this_coro::executor);
  auto link = context->forwarded->attach(base);
  if (!link) co_return error::Result<void>{};  // stopped before it listened: nothing is taken
  auto forwarded = context->forwarded;
  auto [crashed, result] = co_await asio::co_spawn(
      link->strand, control_loop(std::move(context), std::move(control), link), asio::as_tuple(asio::use_awaitable));
  forwarded->detach(link);
  if (crashed) std::rethrow_exception(crashed);
  co_return std::move(result);
}

awaitable<error::Result<void>> already_listened() {
  co_return std::unexpected(
      error::Error(Error::other("the control connection was already taken by listen"), error::Cause::local));
}

}  // namespace

// The control connection sits in an optional so that listen can take it out and leave a visible
// gap.
Client::Client(std::shared_ptr<const Context> context, Delimited<TlsStream> control)
    : context_(std::move(context)), control_(std::move(control)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

// The port from the server's Hello, which may differ from the one requested. A moved-from client
// has a null context_, so this must not be called on it.
std::uint16_t Client::remote_port() const {
  return context_->remote_port;
}

std::shared_ptr<ForwardedConnections> Client::forwarded() const {
  return context_->forwarded;
}

awaitable<error::Result<Client>> Client::connect(TunnelConfig config) {
  auto base = co_await asio::this_coro::executor;
  auto client =
      co_await asio::co_spawn(asio::make_strand(base), connect_on_strand(std::move(config)), asio::use_awaitable);
  co_return std::move(*client);
}

awaitable<std::optional<error::Result<Client>>> Client::connect_on_strand(TunnelConfig config) {
  auto tls = build_tls(config.identity, config.trust_pem);
  if (!tls) co_return std::unexpected(std::move(tls.error()));
  const Options& options = config.options;
  auto name = parse_server_name(config.domain.server_name());
  if (!name) co_return std::unexpected(error::Error(Error::other("Invalid SNI"), error::Cause::local));
  auto socket = co_await connect_server(config.server_host, options);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  apply_control_timeouts(*socket, options.keepalive);
  auto stream = co_await handshake(std::move(*socket), *tls, *name, options.handshake_timeout);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  Delimited<TlsStream> control(std::move(*stream), options.reply_timeout);

  auto context = std::make_shared<Context>();
  context->forwarded = config.forwarded ? std::static_pointer_cast<ForwardedSet>(std::move(config.forwarded))
                                        : std::make_shared<ForwardedSet>(config.options);
  context->tls = std::move(*tls);
  context->server_name = std::move(*name);
  context->server_host = std::move(config.server_host);
  context->local = std::move(config.local);
  context->options = std::move(config.options);
  if (config.secret) {
    context->authenticator.emplace(*config.secret);
    CO_TRY(co_await context->authenticator->client_handshake(control));
  }

  shared::ClientMessage hello =
      shared::client_message::Hello(shared::WithDomain(config.domain.text(), config.requested_port));
  CO_TRY(co_await control.send(std::move(hello)));
  auto reply = co_await control.recv_timeout();
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!*reply) co_return std::unexpected(error::Error(Error::other("unexpected EOF"), error::Cause::network));
  if (const auto* hello_reply = std::get_if<server_message::Hello>(&**reply)) {
    context->remote_port = hello_reply->port;
    emit(Level::info, "dravik-lib/src/client:105", "connected to server",
         {{"remote_port", std::to_string(context->remote_port)}});
    emit(Level::info, "dravik-lib/src/client:106",
         "listening at " + context->server_host + ":" + std::to_string(context->remote_port));
    co_return Client(std::move(context), std::move(control));
  }
  if (const auto* failure = std::get_if<server_message::Error>(&**reply)) {
    co_return std::unexpected(
        error::Error(Error::other("server error: " + failure->message), error::Cause::server_error));
  }
  if (std::holds_alternative<server_message::Challenge>(**reply)) {
    co_return std::unexpected(error::Error(
        Error::other("server requires authentication, but no client secret was provided"), error::Cause::protocol));
  }
  co_return std::unexpected(error::Error(Error::other("unexpected initial non-hello message"), error::Cause::protocol));
}

// Takes the control connection out of the client and returns the task that reads it. A second call
// gets a task that yields an error instead.
awaitable<error::Result<void>> Client::listen() && {
  // Not a coroutine: the client moves into the task now, not when it first runs.
  if (!control_) return already_listened();
  auto control = std::move(*control_);
  // Moving from the value leaves the optional engaged, so without this reset a second listen would
  // run on a moved-from stream.
  control_.reset();
  // The context is copied, so the client can still open connections and report its port after
  // listen.
  return run_listen(context_, std::move(control));
}

// Opens a further TLS connection with the stored settings. No challenge is answered and no hello
// is sent here.
awaitable<error::Result<TlsStream>> Client::open_tls_control() const {
  return open_tls(context_);
}

// Serves the connection within the caller's own coroutine and returns its error. The route through
// control_loop instead takes a set-up slot from the gate and logs how the connection ended.
awaitable<error::Result<void>> Client::handle_connection(Uuid id) const {
  return serve_connection(context_, id);
}

}  // namespace dravik_lib::client
