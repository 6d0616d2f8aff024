// The forwarded connections of one tunnel, across the control connections
// its owner opens one after another (reconnects): the bounds on them, and an
// orderly stop.
//
// Bounds, per tunnel:
//   - at most Options::max_setups forwarded connections in set-up (TCP, TLS,
//     Accept, local connect) at once; the Connection messages behind them wait
//     in a queue of Options::max_queued and past that are dropped;
//   - at most Options::max_open joined (copying) at once; past that a
//     Connection is refused: its forwarded connection is opened and claimed
//     with Accept, so the server learns at once, and then closed, without any
//     local connect;
//   - a queued Connection of a control connection that has ended is dropped.
//
// Orderly stop (each forwarded connection is a task with a cancellation
// signal of its own, bound to its set-up and then to its join):
//   - stop() stops taking work: the control connection of every client
//     listening on this set is closed (so the server routes no new visitors
//     here, and listen() returns success), queued Connection messages are
//     dropped and later ones refused; running forwarded connections go on;
//   - drain(limit) is stop() and then waits until every running forwarded
//     connection has ended, or until `limit`, when those still running are
//     cancelled (a set-up is abandoned, a join is reset);
//   - cancel_all() ends every running forwarded connection at once.
// A stopped set stays stopped: a client connected with it does not listen.
// Every member may be called from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "dravik_lib/options.hpp"

namespace dravik_lib::client {

// What a drain found and left.
struct DrainResult {
  std::size_t draining = 0;  // forwarded connections running (in set-up or joined) when it began
  std::size_t left = 0;      // of them, still running at the limit and cancelled then
};

class ForwardedConnections {
 public:
  // The bounds (max_setups, max_queued, max_open) and counters (stats) of `options`.
  static std::shared_ptr<ForwardedConnections> create(const Options& options);
  virtual ~ForwardedConnections() = default;

  struct Counts {
    std::size_t setting_up = 0;  // in set-up now
    std::size_t queued = 0;      // waiting for a set-up slot
    std::size_t open = 0;        // joined and copying now
    std::size_t max_open = 0;    // the bound on `open`
    std::uint64_t refused = 0;   // refused since the start because max_open were open
    std::uint64_t dropped = 0;   // dropped since the start: queue full, control connection ended, stopped
    bool at_open_bound() const { return open >= max_open; }
  };
  virtual Counts counts() const = 0;

  virtual void stop() = 0;
  virtual bool stopped() const = 0;
  virtual boost::asio::awaitable<DrainResult> drain(std::chrono::steady_clock::duration limit) = 0;
  virtual void cancel_all() = 0;
};

}  // namespace dravik_lib::client
