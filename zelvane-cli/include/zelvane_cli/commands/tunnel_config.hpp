// Building the tunnel client's configuration from what the command knows: the
// domain's certificate and key and the CA file in the application folder, the
// proxy the flag or the user's environment chooses, and the tunnel's limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "dravik_lib/error.hpp"
#include "dravik_lib/proxy.hpp"
#include "dravik_lib/tunnel_config.hpp"
#include "zelvane_core/domain.hpp"

namespace zelvane_cli::commands::tunnel {

// How the tunnel's TCP connection is dialled: --proxy's text (a URL, or empty
// for none) and the environment whose proxy variables count without it.
struct ProxySetting {
  std::optional<std::string> flag;
  dravik_lib::proxy::Lookup environment;
};

// The environment the user started the program with, before any .env file.
dravik_lib::proxy::Lookup inherited_environment();

// Reads the domain's chain and key and the CA file (blocking file work). The
// errors are the tunnel's local ones: "load_cert_for_domain error: ...",
// "load_private_key_for_domain error: ...", "error reading CA certificate: ...".
dravik_lib::error::Result<dravik_lib::client::Identity> load_identity(const zelvane_core::domain::Domain& domain,
                                                                      std::string& trust_pem);

// What to connect: the served domain, the server host, the requested port and the local target.
struct TunnelTarget {
  zelvane_core::domain::Domain domain;
  std::string server_host;
  std::uint16_t requested_port = 0;
  dravik_lib::client::LocalTarget local;
};

// The whole configuration of one connection attempt: identity and trust read
// now (a re-issued certificate counts from the next attempt on), the dialer
// for the server host, `options`, and the tunnel's forwarded connections
// (shared by its attempts; empty: the client's own). Blocking file work.
dravik_lib::error::Result<dravik_lib::client::TunnelConfig> build_tunnel_config(
    const TunnelTarget& target, const ProxySetting& proxy, dravik_lib::client::Options options,
    std::shared_ptr<dravik_lib::client::ForwardedConnections> forwarded = nullptr);

}  // namespace zelvane_cli::commands::tunnel
