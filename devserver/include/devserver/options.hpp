// Command-line options of zelvane-devserver, including the fault switches
// that tests use to make it misbehave on purpose.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dravik_lib/shared/tcp_liveness.hpp"

namespace devserver {

// Deliberate misbehaviour for tests. Normal runs leave all of these empty.
struct Faults {
  // API: answer every request whose path ends with `path` with this status/body.
  struct HttpOverride {
    std::string path;  // e.g. "/auth/device/token"
    int status = 500;
    std::string body;
    int delay_ms = 0;
  };
  std::vector<HttpOverride> http;
  // Tunnel server: "error-hello", "heartbeat-first", "silent", "expired-alert",
  // "close-mid-transfer", "connection-flood", "close-after-hello",
  // "refuse-every-other-certificate", "challenge" (with `secret`),
  // "reject-early-data" (tickets still allow early data; every attempt is rejected).
  std::vector<std::string> tunnel;
  // Tunnel server: a Hello for one of these domains is answered with an Error.
  std::vector<std::string> refused_domains;
  bool has_tunnel(const std::string& name) const;
};

// The tunnel server's and front door's own timings, in seconds. The defaults
// are the service's; tests set short ones instead of waiting real seconds.
struct Timings {
  double claim_timeout_s = 10;         // a public connection waits this long for its Accept
  double handshake_timeout_s = 10;     // the TLS handshake, and then the client's first message
  double heartbeat_interval_s = 5;     // between Heartbeats on a control connection
  double linger_s = 1;                 // a refused connection is drained this long before it is closed
  double request_head_timeout_s = 30;  // a front-door visitor has this long to send its request head
  // TCP keepalive on tunnel and front-door sockets; idle + interval * probes
  // is also the dead-peer bound of joined connections and of control connections.
  int keepalive_idle_s = 15;
  int keepalive_interval_s = 5;
  int keepalive_probes = 3;

  dravik_lib::shared::Keepalive keepalive() const {
    return {std::chrono::seconds(keepalive_idle_s), std::chrono::seconds(keepalive_interval_s), keepalive_probes};
  }
};

struct Options {
  std::filesystem::path data_dir = "devserver-data";
  std::optional<std::filesystem::path> config_file;  // accounts and domains
  std::string http_address = "127.0.0.1";
  std::uint16_t http_port = 0;  // 0 = any free port
  // The HTTP API over TLS: with `https` alone the serving certificate is issued
  // by the devserver's own CA for http_address; tls_cert/tls_key name PEM files instead.
  bool https = false;
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
  std::string tunnel_address = "127.0.0.1";
  std::uint16_t tunnel_port = 8443;
  std::string public_http_address;        // public HTTP front door; empty = http_address
  std::uint16_t public_http_port = 8080;  // 0 = any free port
  // Front-door visitors joined to a tunnel at once: each holds four descriptors
  // here (visitor, tunnel port, public connection, forwarded TLS connection),
  // so 4,000 in all stay within a 16,384-descriptor limit; 1,000 per tunnel
  // leave room for several busy domains. Past a cap a visitor gets a 503.
  std::size_t max_visitors_per_tunnel = 1000;
  std::size_t max_visitors = 4000;
  // A joined visitor with no byte either way for this long is closed, both sides.
  double visitor_idle_timeout_s = 300;
  // A joined visitor that sends while the service sends nothing back must keep
  // up this rate: from its first bytes after the service's last ones, the time
  // spent waiting for its bytes may not pass the grace plus one second per
  // visitor_min_rate bytes it sent (checked as they arrive; 0 = no such rule).
  // A visitor that trickles a byte every few seconds is closed; one waiting for
  // its answer, or idle between requests, is left to the idle timeout.
  std::uint64_t visitor_min_rate = 500;
  double visitor_min_rate_grace_s = 20;
  // Public connections per tunnel, waiting for their Accept or forwarded: each
  // holds two descriptors here; more are closed at once.
  std::size_t max_tunnel_connections = 20000;
  // A forwarded connection opened ahead of its visitor (TLS done, no Accept
  // yet) may wait this long, at most max_warm_per_tunnel of them per tunnel;
  // they count against max_tunnel_connections too.
  double warm_idle_timeout_s = 90;
  std::size_t max_warm_per_tunnel = 16;
  std::optional<std::string> tunnel_secret;  // when set, connections must answer a challenge
  // TLS 1.3 early data: a resumed forwarded connection may send its Accept in
  // its first flight. Off: tickets allow none, and Accept follows the handshake.
  bool early_data = true;
  std::optional<std::filesystem::path> release_dir;
  int device_code_ttl_s = 600;
  std::size_t max_pending_codes = 1000;             // device codes kept at once; more are refused with 429
  std::size_t max_pending_codes_per_address = 100;  // of those, waiting for approval for one client address
  int poll_interval_s = 5;
  int token_ttl_s = 30 * 24 * 3600;
  bool auto_approve = false;  // approve device codes without the web page
  // On SIGINT or SIGTERM the listeners close at once and running connections
  // get this long to finish before they are ended (a second signal ends them at once).
  double stop_grace_s = 2;
  Faults faults;
  Timings timings;
};

// A limit in seconds (as the flags give it) as a clock duration.
inline std::chrono::steady_clock::duration seconds_duration(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace devserver
