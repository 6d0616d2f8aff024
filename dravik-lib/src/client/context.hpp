// What a tunnel client's connections share, and the steps that open a TLS
// connection to the server and serve a forwarded connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dravik_lib/auth.hpp"
#include "dravik_lib/client.hpp"
#include "dravik_lib/options.hpp"
#include "tls_config.hpp"
#include "zelvane_core/log.hpp"

namespace dravik_lib::client {

class ForwardedSet;

// Read-only after Client::connect (built from its TunnelConfig); shared by the control loop and every connection task.
struct Client::Context {
  std::shared_ptr<const TlsClientConfig> tls;
  ServerName server_name;
  std::string server_host;
  LocalTarget local;
  std::uint16_t remote_port = 0;
  std::optional<auth::Authenticator> authenticator;
  Options options;
  std::shared_ptr<ForwardedSet> forwarded;  // this tunnel's, shared across its clients
};

using ContextPtr = std::shared_ptr<const Client::Context>;

// One diagnostic event of the client.
void emit(zelvane_core::log::Level level, std::string_view label, std::string_view message,
          std::initializer_list<zelvane_core::log::Field> fields = {});

// TCP to port 8443 of the server host within the connect limit, with
// keepalive on. Errors: "TCP connect error: ...".
boost::asio::awaitable<error::Result<boost::asio::ip::tcp::socket>> connect_server(std::string server_host,
                                                                                   const Options& options);
// How a connection's first bytes leave: with the client's Finished, or as
// TLS 1.3 early data where the resumed session allows it (else with the Finished).
enum class FirstBytes { with_finished, early_data };

// The TLS handshake as `name` within `limit`; `first_bytes`, when given, leave
// as `how` says. Errors: "TLS handshake error: ...".
boost::asio::awaitable<error::Result<shared::TlsStream>> handshake(boost::asio::ip::tcp::socket socket,
                                                                   std::shared_ptr<const TlsClientConfig> tls,
                                                                   ServerName name, std::chrono::milliseconds limit,
                                                                   std::string first_bytes = {},
                                                                   FirstBytes how = FirstBytes::with_finished);
// connect_server then handshake, with the client's configuration.
boost::asio::awaitable<error::Result<shared::TlsStream>> open_tls(ContextPtr context, std::string first_bytes = {},
                                                                  FirstBytes how = FirstBytes::with_finished);

// Serves forwarded connection `id` until its copying ends.
boost::asio::awaitable<error::Result<void>> serve_connection(ContextPtr context, shared::Uuid id);

}  // namespace dravik_lib::client
