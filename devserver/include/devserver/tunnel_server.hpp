// The tunnel server's shared state and its parts: the TLS context that checks
// client certificates, the public connections waiting to be claimed, and the
// coroutine that serves each TLS connection (control tunnel or forwarded).
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "devserver/config.hpp"
#include "devserver/options.hpp"
#include "devserver/services.hpp"
#include "devserver/tunnel_registry.hpp"
#include "dravik_lib/auth.hpp"
#include "dravik_lib/shared/delimited.hpp"
#include "dravik_lib/shared/tls_stream.hpp"
#include "dravik_lib/shared/uuid.hpp"
#include "zelvane_core/slots.hpp"

namespace devserver::tunnel {

// The Error text of the "error-hello" test switch.
inline constexpr std::string_view k_error_hello_text =
    "tunnel refused: this server is set to answer every hello with an error";

// Counts one public connection of a tunnel for as long as it lives, waiting
// or forwarded, against the tunnel's cap.
using ConnectionSlot = zelvane_core::slots::Slot;

// What a live tunnel counts against its caps: its public connections, waiting
// or forwarded, and among those its warm connections (TLS done, no Accept
// yet), which count as public connections too.
struct TunnelLoad {
  ConnectionSlot::Count connections;
  ConnectionSlot::Count warm;
};

// A public connection announced to a tunnel client and not yet accepted.
struct PendingConnection {
  boost::asio::ip::tcp::socket socket;
  std::string domain;        // the tunnel's domain: the Accept must come with its certificate
  std::uint64_t tunnel = 0;  // serial number of the tunnel that announced it
  ConnectionSlot slot;       // counted until the forwarded connection ends
};

class ServerState {
 public:
  // Copies what the tunnel server needs from `services` (options, accounts, the registry).
  explicit ServerState(const Services& services);
  ~ServerState();

  // The devserver's options, including the test switches.
  const Options& options() const { return options_; }
  // The accounts and their registered domains.
  const Config& config() const { return config_; }
  // Where live tunnels are recorded.
  TunnelRegistry& registry() const { return *registry_; }
  // The signals that end running connections at a stop, joins included.
  zelvane_core::async::TaskSignals& connections() const { return *connections_; }
  // The server's TLS context (after init_tls).
  SSL_CTX* tls() const { return tls_; }
  // Present when connections must answer a challenge.
  const std::optional<dravik_lib::auth::Authenticator>& authenticator() const { return authenticator_; }
  // True when connections are challenged (a secret, or the "challenge" test switch).
  bool challenges() const { return challenges_; }

  // Loads the server identity and the client verification rules.
  std::expected<void, std::string> init_tls(const Ca& ca, const std::vector<std::string>& names);

  // A new serial number for a tunnel.
  std::uint64_t next_tunnel() { return ++tunnel_serial_; }
  // Counts a client certificate check; the count so far, from 1.
  std::uint64_t next_certificate_check() const { return ++certificate_checks_; }
  // Keeps a public connection until it is claimed, dropped or its tunnel ends,
  // or the claim timeout (Timings::claim_timeout_s) has passed (see expire_unclaimed).
  void park(const dravik_lib::shared::Uuid& id, PendingConnection connection);
  // Takes the connection announced as `id`, if it still waits.
  std::optional<PendingConnection> claim(const dravik_lib::shared::Uuid& id);
  // Drops (closes) the connection `id` if nobody claimed it; true when it was still waiting.
  bool drop(const dravik_lib::shared::Uuid& id);
  // Drops every waiting connection of tunnel `tunnel`.
  void drop_tunnel(std::uint64_t tunnel);
  // Drops the waiting connections parked before `parked_before`; returns them
  // by id and domain, for the log.
  std::vector<std::pair<dravik_lib::shared::Uuid, std::string>> drop_parked_before(
      std::chrono::steady_clock::time_point parked_before);
  // When the oldest parked connection was parked, if any still may wait.
  std::optional<std::chrono::steady_clock::time_point> oldest_parked() const;

  // Records the counters of live tunnel `tunnel` for `domain`.
  void add_load(std::uint64_t tunnel, const std::string& domain, TunnelLoad load);
  // Forgets the counters of tunnel `tunnel`.
  void remove_load(std::uint64_t tunnel);
  // The counters of the newest live tunnel of `domain`, if any.
  std::optional<TunnelLoad> load_for(const std::string& domain) const;

  // One line on standard error, prefixed with "tunnel: ".
  void log(const std::string& line) const;

 private:
  Options options_;
  Config config_;
  std::shared_ptr<TunnelRegistry> registry_;
  std::shared_ptr<zelvane_core::async::TaskSignals> connections_;
  SSL_CTX* tls_ = nullptr;
  std::optional<dravik_lib::auth::Authenticator> authenticator_;
  bool challenges_ = false;
  std::atomic<std::uint64_t> tunnel_serial_{0};
  mutable std::atomic<std::uint64_t> certificate_checks_{0};
  mutable std::mutex pending_lock_;
  std::unordered_map<dravik_lib::shared::Uuid, PendingConnection> pending_;  // guarded by pending_lock_
  // Parking times in order, so one timer expires them all; entries of
  // connections claimed since are skipped when they come up. Guarded by pending_lock_.
  std::deque<std::pair<std::chrono::steady_clock::time_point, dravik_lib::shared::Uuid>> parked_order_;
  struct LiveLoad {
    std::uint64_t tunnel = 0;
    std::string domain;
    TunnelLoad load;
  };
  mutable std::mutex loads_lock_;
  std::vector<LiveLoad> loads_;  // oldest first; guarded by loads_lock_
};

// Drops the connections nobody claimed within the claim timeout, for as long
// as the server runs: one timer for all, instead of one per connection.
boost::asio::awaitable<void> expire_unclaimed(std::shared_ptr<ServerState> state);

// Serves one accepted TCP connection on its own strand: TLS handshake, the
// challenge when required, then the first message decides whether it is a
// control tunnel (Hello) or a forwarded connection (Accept).
boost::asio::awaitable<void> serve_connection(std::shared_ptr<ServerState> state, boost::asio::ip::tcp::socket socket);

// The first message of a TLS connection (after the challenge, if any). A
// connection of a live tunnel's domain may be a warm one, opened ahead of its
// visitor: it may wait up to --warm-idle-timeout, within the tunnel's caps;
// past them, or when the wait ends, it is closed with a log line and the
// result is "no message" (nullopt). Other connections wait the handshake timeout.
boost::asio::awaitable<dravik_lib::error::Result<std::optional<dravik_lib::shared::ClientMessage>>> first_message(
    std::shared_ptr<ServerState> state, dravik_lib::shared::ServerDelimited<dravik_lib::shared::TlsStream>& framed,
    const std::string& peer);

// Resumption from sessions the server keeps (tickets are session ids), each
// shared by the connections that resume it; see tunnel_sessions.cpp.
void keep_sessions_in_server(SSL_CTX* ctx);

// True when the connection's peer presented, now or in the session it
// resumed, a client certificate that passed verification.
bool authenticated(SSL* ssl);

// True when `cert` names `domain` (a DNS name, or an IP literal) in its SAN.
bool certificate_names(X509* cert, const std::string& domain);

}  // namespace devserver::tunnel
