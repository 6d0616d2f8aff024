// Client: opening the control connection, the control loop, and the task that
// serves each forwarded connection.
#include "dravik_lib/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "connect.hpp"
#include "dravik_lib/auth.hpp"
#include "dravik_lib/shared/proxy.hpp"
#include "dravik_lib/shared/tls_errors.hpp"
#include "mtls_utils/load.hpp"
#include "mtls_utils/storage.hpp"
#include "tls_config.hpp"
#include "zelvane_core/async.hpp"
#include "zelvane_core/expected.hpp"
#include "zelvane_core/files.hpp"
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

struct Client::Context {
  std::shared_ptr<const TlsClientConfig> tls;
  ServerName server_name;
  std::string domain;
  std::string server_host;
  std::string local_host;
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  std::optional<auth::Authenticator> authenticator;
};

namespace {

using ContextPtr = std::shared_ptr<const Client::Context>;

void emit(Level level, std::string_view label, std::string_view message,
          std::initializer_list<zelvane_core::log::Field> fields = {}) {
  zelvane_core::log::event(level, k_log_target, label, message, fields);
}

// Steps 1 to 7 of connecting: the domain's chain and key, the CA file, and the
// TLS configuration built from them. Blocking file work.
error::Result<std::shared_ptr<const TlsClientConfig>> load_configuration(const std::string& domain) {
  auto chain = mtls_utils::load_cert_for_domain(domain);
  if (!chain) return std::unexpected(Error::other("load_cert_for_domain error: " + chain.error().display()));
  auto key = mtls_utils::load_private_key_for_domain(domain);
  if (!key) return std::unexpected(Error::other("load_private_key_for_domain error: " + key.error().display()));
  auto ca_path = mtls_utils::get_ca_cert_path();
  if (!ca_path) return std::unexpected(Error::other("get_ca_cert_path error: " + ca_path.error().display()));
  auto ca_text = zelvane_core::files::read_file(*ca_path);
  if (!ca_text) return std::unexpected(Error::other("error reading CA certificate: " + ca_text.error().text()));
  auto trust = load_trust_store(*ca_text);
  if (!trust) return std::unexpected(std::move(trust.error()));
  auto config = TlsClientConfig::build(std::move(*trust), *chain, *key);
  OPENSSL_cleanse(key->data(), key->size());
  if (!config) return std::unexpected(std::move(config.error()));
  return std::shared_ptr<const TlsClientConfig>(std::move(*config));
}

awaitable<error::Result<tcp::socket>> connect_server(std::string server_host) {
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
  auto socket = co_await connect_server(context->server_host);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  co_return co_await handshake(std::move(*socket), context->tls, context->server_name);
}

// The local service, within the connect limit. Failures are Io; the limit passing is Timeout.
awaitable<error::Result<tcp::socket>> connect_local(std::string host, std::uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, k_local_connect_timeout);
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

// Everything before the copying: the TLS connection, the challenge, Accept, the
// local service, and the bytes that arrived behind the framed messages.
awaitable<error::Result<Joined>> prepare_connection(ContextPtr context, Uuid id) {
  auto stream = co_await open_tls(context);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  Delimited<TlsStream> framed(std::move(*stream));
  if (context->authenticator) CO_TRY(co_await context->authenticator->client_handshake(framed));
  shared::ClientMessage accept = shared::client_message::Accept(id);
  CO_TRY(co_await framed.send(std::move(accept)));

  auto local = co_await connect_local(context->local_host, context->local_port);
  if (!local) co_return std::unexpected(std::move(local.error()));
  boost::system::error_code ignored;
  local->set_option(tcp::no_delay(true), ignored);

  auto parts = std::move(framed).into_stream();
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

awaitable<error::Result<void>> serve_connection(ContextPtr context, Uuid id) {
  auto joined = co_await prepare_connection(context, id);
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  co_return co_await shared::proxy(std::move(joined->local), std::move(joined->server));
}

void report_exit(const std::string& id_text, const error::Result<void>& result) {
  if (result) {
    emit(Level::info, "dravik-lib/src/client:138", "connection exited", {{"id", id_text}});
  } else {
    emit(Level::warn, "dravik-lib/src/client:139", "connection exited with error",
         {{"id", id_text}, {"err", result.error().display()}});
  }
}

// One forwarded connection, inside the "proxy" span: its errors end here.
// Once the streams are joined the coroutine ends and only the join's small
// state stays alive while the connection idles.
awaitable<void> connection_task(ContextPtr context, Uuid id) {
  const std::string id_text = id.to_string();
  emit(Level::info, "dravik-lib/src/client:142", "proxy", {{"id", id_text}});
  emit(Level::info, "dravik-lib/src/client:136", "new connection", {{"id", id_text}});
  auto joined = co_await prepare_connection(std::move(context), id);
  if (!joined) {
    report_exit(id_text, std::unexpected(std::move(joined.error())));
    co_return;
  }
  auto on_exit = [id_text](error::Result<void> result) { report_exit(id_text, result); };
  shared::async_proxy(std::move(joined->local), std::move(joined->server), std::move(on_exit));
}

awaitable<error::Result<void>> control_loop(ContextPtr context, Delimited<TlsStream> control,
                                            asio::any_io_executor base) {
  for (;;) {
    auto message = co_await control.recv_message();
    if (!message) co_return std::unexpected(std::move(message.error()));
    if (!*message) co_return error::Result<void>{};
    if (std::holds_alternative<server_message::Hello>(**message)) {
      emit(Level::warn, "dravik-lib/src/client:129", "unexpected hello");
    } else if (std::holds_alternative<server_message::Challenge>(**message)) {
      emit(Level::warn, "dravik-lib/src/client:130", "unexpected challenge");
    } else if (const auto* connection = std::get_if<server_message::Connection>(&**message)) {
      asio::co_spawn(asio::make_strand(base), connection_task(context, connection->id), asio::detached);
    } else if (const auto* failure = std::get_if<server_message::Error>(&**message)) {
      emit(Level::error, "dravik-lib/src/client:145", "server error", {{"err", failure->message}});
    }
    // Heartbeat: nothing to do, nothing to answer.
  }
}

awaitable<error::Result<void>> run_listen(ContextPtr context, Delimited<TlsStream> control) {
  auto base = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(asio::make_strand(base), control_loop(std::move(context), std::move(control), base),
                                    asio::use_awaitable);
}

awaitable<error::Result<void>> already_listened() {
  co_return std::unexpected(Error::other("the control connection was already taken by listen"));
}

}  // namespace

Client::Client(std::shared_ptr<const Context> context, Delimited<TlsStream> control)
    : context_(std::move(context)), control_(std::move(control)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::uint16_t Client::remote_port() const {
  return context_->remote_port;
}

awaitable<error::Result<Client>> Client::connect(std::string local_host, std::uint16_t local_port,
                                                 std::string server_host, std::uint16_t requested_port,
                                                 std::optional<std::string> secret, std::string domain) {
  auto base = co_await asio::this_coro::executor;
  auto client = co_await asio::co_spawn(asio::make_strand(base),
                                        connect_on_strand(std::move(local_host), local_port, std::move(server_host),
                                                          requested_port, std::move(secret), std::move(domain)),
                                        asio::use_awaitable);
  co_return std::move(*client);
}

awaitable<std::optional<error::Result<Client>>> Client::connect_on_strand(
    std::string local_host, std::uint16_t local_port, std::string server_host, std::uint16_t requested_port,
    std::optional<std::string> secret, std::string domain) {
  auto load = [domain] { return load_configuration(domain); };
  auto tls = co_await zelvane_core::async::run_blocking(std::move(load));
  if (!tls) co_return std::unexpected(std::move(tls.error()));

  auto socket = co_await connect_server(server_host);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  auto name = parse_server_name(domain);
  if (!name) co_return std::unexpected(Error::other("Invalid SNI"));
  auto stream = co_await handshake(std::move(*socket), *tls, *name);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  Delimited<TlsStream> control(std::move(*stream));

  auto context = std::make_shared<Context>();
  context->tls = std::move(*tls);
  context->server_name = std::move(*name);
  context->domain = domain;
  context->server_host = std::move(server_host);
  context->local_host = std::move(local_host);
  context->local_port = local_port;
  if (secret) {
    context->authenticator.emplace(*secret);
    CO_TRY(co_await context->authenticator->client_handshake(control));
  }

  shared::ClientMessage hello = shared::client_message::Hello(shared::WithDomain(domain, requested_port));
  CO_TRY(co_await control.send(std::move(hello)));
  auto reply = co_await control.recv_timeout();
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!*reply) co_return std::unexpected(Error::other("unexpected EOF"));
  if (const auto* hello_reply = std::get_if<server_message::Hello>(&**reply)) {
    context->remote_port = hello_reply->port;
    emit(Level::info, "dravik-lib/src/client:105", "connected to server",
         {{"remote_port", std::to_string(context->remote_port)}});
    emit(Level::info, "dravik-lib/src/client:106",
         "listening at " + context->server_host + ":" + std::to_string(context->remote_port));
    co_return Client(std::move(context), std::move(control));
  }
  if (const auto* failure = std::get_if<server_message::Error>(&**reply)) {
    co_return std::unexpected(Error::other("server error: " + failure->message));
  }
  if (std::holds_alternative<server_message::Challenge>(**reply)) {
    co_return std::unexpected(Error::other("server requires authentication, but no client secret was provided"));
  }
  co_return std::unexpected(Error::other("unexpected initial non-hello message"));
}

awaitable<error::Result<void>> Client::listen() && {
  // Not a coroutine: the client moves into the task now, not when it first runs.
  if (!control_) return already_listened();
  auto control = std::move(*control_);
  control_.reset();
  return run_listen(context_, std::move(control));
}

awaitable<error::Result<TlsStream>> Client::open_tls_control() const {
  return open_tls(context_);
}

awaitable<error::Result<void>> Client::handle_connection(Uuid id) const {
  return serve_connection(context_, id);
}

}  // namespace dravik_lib::client
