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
#include "dravik_lib/proxy.hpp"
#include "tls_config.hpp"
#include "zelvane_core/log.hpp"

namespace dravik_lib::client {

// Read-only after Client::connect; shared by the control loop and every connection task.
struct Client::Context {
  std::shared_ptr<const TlsClientConfig> tls;
  ServerName server_name;
  std::string server_host;
  std::optional<proxy::ProxyUrl> proxy;  // every connection to the server goes through it
  std::string local_host;
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  std::optional<auth::Authenticator> authenticator;
};

using ContextPtr = std::shared_ptr<const Client::Context>;

// One diagnostic event of the client.
void emit(zelvane_core::log::Level level, std::string_view label, std::string_view message,
          std::initializer_list<zelvane_core::log::Field> fields = {});

// TCP to port 8443 of the server host, through `proxy` when there is one.
// Errors: "TCP connect error: ...".
boost::asio::awaitable<error::Result<boost::asio::ip::tcp::socket>> connect_server(
    std::string server_host, std::optional<proxy::ProxyUrl> proxy);
// The TLS handshake as `name`. Errors: "TLS handshake error: ...".
boost::asio::awaitable<error::Result<shared::TlsStream>> handshake(boost::asio::ip::tcp::socket socket,
                                                                   std::shared_ptr<const TlsClientConfig> tls,
                                                                   ServerName name);
// connect_server then handshake, with the client's configuration.
boost::asio::awaitable<error::Result<shared::TlsStream>> open_tls(ContextPtr context);

// Serves forwarded connection `id` until its copying ends.
boost::asio::awaitable<error::Result<void>> serve_connection(ContextPtr context, shared::Uuid id);
// The detached task of forwarded connection `id`: serves it and reports how it ended.
boost::asio::awaitable<void> connection_task(ContextPtr context, shared::Uuid id);

}  // namespace dravik_lib::client
