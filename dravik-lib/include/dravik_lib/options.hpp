// The tunnel client's dialer, time limits, dead-peer detection and bounds, in
// one value (part of TunnelConfig) so callers and tests can choose short ones.
// The library reads no environment variable: every figure comes from here.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "dravik_lib/observer.hpp"
#include "dravik_lib/shared/tcp_liveness.hpp"
#include "zelvane_core/error.hpp"

namespace dravik_lib::client {

// TCP keepalive figures (dravik_lib/shared/tcp_liveness.hpp): a peer that
// vanished is noticed within their bound, a paused one never timed out.
using Keepalive = shared::Keepalive;

// The step that yields a connected TCP socket to host:port. The default tries
// every resolved address in turn; a proxy dialer can replace it. It runs under
// the connect deadline, which cancels it by destroying its frame's operations.
// Why a dial failed: the I/O error, whose text is the message, and for a
// proxy that refused the connection, that it did and with which HTTP status.
struct DialError {
  zelvane_core::error::IoError io;
  bool proxy_refused = false;
  std::optional<int> http_status;  // the proxy's HTTP status (407, 403, 502...), when it gave one
};

using Dialer = std::function<boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, DialError>>(
    std::string host, std::uint16_t port)>;

// Counters of a tunnel's forwarded connections, for a live view. Shared by
// every connection task; reading them never blocks a connection.
class Stats {
 public:
  struct Snapshot {
    std::uint64_t open = 0;         // joined and copying now
    std::uint64_t total = 0;        // joined since the start
    std::uint64_t dropped = 0;      // Connection messages dropped because the queue was full
    std::uint64_t refused = 0;      // Connections refused because max_open were open
    std::uint64_t max_open = 0;     // that bound (Options::max_open), once a tunnel has it
    std::uint64_t bytes_in = 0;     // from visitors to the local service
    std::uint64_t bytes_out = 0;    // from the local service to visitors
    std::uint64_t warm = 0;         // warm connections ready now
    std::uint64_t warm_target = 0;  // warm connections asked for (the pool size)
  };

  // A connection was joined; `local_fd` is a duplicate of its local socket
  // that the stats own until closed() (the kernel counts its bytes).
  void opened(int local_fd);
  // The connection of `local_fd` ended: its bytes move to the closed sums and
  // are returned (in: to the local service, out: from it).
  std::pair<std::uint64_t, std::uint64_t> closed(int local_fd);
  void dropped() { dropped_.fetch_add(1); }
  void refused() { refused_.fetch_add(1); }
  // The bound on open connections past which they are refused.
  void open_bound(std::size_t max_open) { max_open_.store(max_open); }
  // The pool holds `ready` warm connections of the `target` asked for.
  void warm(std::size_t ready, std::size_t target) {
    warm_.store(ready);
    warm_target_.store(target);
  }
  Snapshot snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_set<int> open_fds_;
  std::uint64_t total_ = 0;
  std::uint64_t closed_in_ = 0;
  std::uint64_t closed_out_ = 0;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> max_open_{0};
  std::atomic<std::uint64_t> warm_{0};
  std::atomic<std::uint64_t> warm_target_{0};
};

// The most warm connections a tunnel keeps (Options::pool).
inline constexpr std::size_t k_max_pool = 16;

struct Options {
  // TCP connect to the tunnel server ("TCP connect error: deadline has elapsed").
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // TLS handshake with the tunnel server ("TLS handshake error: deadline has elapsed").
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
  // A direct reply of the server: the Hello's answer, a challenge's verdict.
  std::chrono::milliseconds reply_timeout{std::chrono::seconds(10)};
  // TCP connect to the local service.
  std::chrono::milliseconds local_connect_timeout{std::chrono::seconds(10)};
  // On the control connection and on both sockets of every forwarded one.
  Keepalive keepalive;
  // Forwarded connections in set-up (TCP, TLS, Accept, local connect) at once,
  // per tunnel (across the control connections of one ForwardedConnections).
  std::size_t max_setups = 64;
  // Connection messages waiting for a set-up slot; later ones are dropped.
  std::size_t max_queued = 4096;
  // Warm connections: forwarded connections opened ahead of their visitors
  // (TCP, TLS, the challenge answer), each holding a set-up slot, so that a
  // Connection message is answered with Accept at once. 0 to k_max_pool.
  std::size_t pool = 0;
  // A warm connection unused for this long is closed and replaced.
  std::chrono::milliseconds pool_idle{std::chrono::seconds(60)};
  // When the server closes warm connections before use (3 within a minute),
  // warming stops for this long, doubling each time up to 10 minutes.
  std::chrono::milliseconds pool_retry{std::chrono::seconds(30)};
  // A new forwarded connection (none warm) sends its Accept as TLS 1.3 early
  // data when the resumed session allows it, saving a round trip before the
  // first byte; a server that rejects early data gets Accept after the handshake.
  bool early_data = true;
  // Forwarded connections joined and copying at once, per tunnel; past it a
  // Connection is refused: its forwarded connection is closed after Accept.
  std::size_t max_open = 1024;
  // How the TCP connection to the tunnel server is made (directly, or through
  // a proxy: proxy::dialer_for). Empty: directly.
  Dialer dial;
  // Where the client counts its forwarded connections; empty: not counted.
  std::shared_ptr<Stats> stats;
  // Told how each forwarded connection starts, joins and ends; empty: none.
  std::shared_ptr<ConnectionObserver> observer;
};

// Turns keepalive on for `socket` with the given figures (best effort: a
// socket that refuses an option keeps the system's value).
void apply_keepalive(boost::asio::ip::tcp::socket& socket, const Keepalive& keepalive);
// Also bounds unacknowledged bytes by the keepalive bound: only for the
// control connection, whose server never has to hold our bytes back.
void apply_control_timeouts(boost::asio::ip::tcp::socket& socket, const Keepalive& keepalive);

}  // namespace dravik_lib::client
