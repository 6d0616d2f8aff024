// What one tunnel client is given, as one value the caller builds: who it is
// (certificate chain and key), whom it trusts (the CA certificates), where it
// connects (server host and the domain it serves), where forwarded connections
// go (the local target), how it dials (directly or through a proxy), and every
// limit and timing. The library reads no file path, home folder or environment
// variable of its own, so two tunnels in one process can differ in all of it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dravik_lib/forwarded.hpp"
#include "dravik_lib/options.hpp"
#include "zelvane_core/domain.hpp"

namespace dravik_lib::client {

// The client certificate: its chain as DER (leaf first) and its PKCS#8 DER key.
// Client::connect wipes the key it was given once the TLS configuration holds it.
struct Identity {
  std::vector<std::vector<unsigned char>> chain;
  std::vector<unsigned char> key;
};

// Where forwarded connections are joined: an address or a host name, and a port.
struct LocalTarget {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
};

struct TunnelConfig {
  Identity identity;
  // PEM text of the CA certificates the tunnel server must chain to; nothing else is trusted.
  std::string trust_pem;
  // The tunnel server's host (a name or an IP literal); the port is k_control_port.
  std::string server_host;
  // The served domain: the name in Hello and the name the server's certificate must prove.
  zelvane_core::domain::Domain domain;
  // The public port asked for in Hello (0: any).
  std::uint16_t requested_port = 0;
  LocalTarget local;
  // The shared secret that answers the server's challenge, when it sends one.
  std::optional<std::string> secret;
  // Dialer, time limits, keepalive figures, bounds, counters.
  Options options;
  // The forwarded connections of this tunnel (ForwardedConnections::create),
  // shared by the clients that one owner connects one after another, so the
  // set-up and open bounds hold per tunnel across reconnects and one drain
  // sees them all. Empty: the client makes a set of its own from `options`.
  std::shared_ptr<ForwardedConnections> forwarded;
};

}  // namespace dravik_lib::client
