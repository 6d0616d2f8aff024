// The tunnel client: one mutually authenticated TLS control connection to the
// tunnel server, and for each public connection the server announces, a second
// TLS connection joined to the local service.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dravik_lib/error.hpp"
#include "dravik_lib/options.hpp"
#include "dravik_lib/shared/delimited.hpp"
#include "dravik_lib/shared/tls_stream.hpp"
#include "dravik_lib/shared/uuid.hpp"
#include "dravik_lib/tunnel_config.hpp"

namespace dravik_lib::client {

// TCP port of the tunnel server.
inline constexpr std::uint16_t k_control_port = 8443;
// Target of the client's diagnostic events.
inline constexpr std::string_view k_log_target = "dravik_lib::client";

class Client {
 public:
  struct Context;  // what the connection tasks share: configuration, names, ports

  // Opens the control connection to port 8443 of `config.server_host` with
  // the configured identity and trust, sends Hello with the domain and the
  // requested port, and returns once the server has answered with the port it
  // assigned. With a secret, the server's challenge is answered first.
  static boost::asio::awaitable<error::Result<Client>> connect(TunnelConfig config);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // The public port the server assigned.
  std::uint16_t remote_port() const;

  // This tunnel's forwarded connections (the config's set, or the client's
  // own): their counts, and the orderly stop of the tunnel. Valid after listen
  // has taken the client. For `up`'s drain: forwarded()->drain(limit) closes
  // the control connection (listen returns success), lets running forwarded
  // connections finish for up to `limit`, then cancels what is left and says
  // how many were draining and left (see dravik_lib/forwarded.hpp).
  std::shared_ptr<ForwardedConnections> forwarded() const;

  // Consumes the client and serves the tunnel: each Connection message is
  // admitted into forwarded() (set-up bound, queue, open bound), and each
  // admitted one becomes a task with its own cancellation signal. Returns
  // success when the server closes the control connection or forwarded() is
  // stopped, or the first read or decode error.
  boost::asio::awaitable<error::Result<void>> listen() &&;

  // A new TLS connection to the server with the client's configuration.
  boost::asio::awaitable<error::Result<shared::TlsStream>> open_tls_control() const;

  // Serves one forwarded connection: opens a TLS connection, claims `id` with
  // Accept, connects to the local service and copies bytes both ways.
  boost::asio::awaitable<error::Result<void>> handle_connection(shared::Uuid id) const;

 private:
  Client(std::shared_ptr<const Context> context, shared::Delimited<shared::TlsStream> control);
  // The body of connect, run on a strand of its own (the optional only makes
  // the result default-constructible, as co_spawn requires; it is always set).
  static boost::asio::awaitable<std::optional<error::Result<Client>>> connect_on_strand(TunnelConfig config);

  std::shared_ptr<const Context> context_;
  std::optional<shared::Delimited<shared::TlsStream>> control_;  // until listen takes it
};

}  // namespace dravik_lib::client
