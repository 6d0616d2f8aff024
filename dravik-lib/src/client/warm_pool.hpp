// Warm connections: forwarded connections opened ahead of their visitors (TCP,
// TLS resumed where it can, the challenge answered), so that a Connection
// message is answered with Accept at once instead of after a TCP and a TLS
// handshake. The pool keeps Options::pool of them; each holds one set-up slot
// of the tunnel's ForwardedSet while it waits, is closed and replaced after
// Options::pool_idle unused, and is replaced when a visitor takes it. A server
// that closes them before use (3 within a minute) stops the warming for
// Options::pool_retry, doubling each time, and a first warm connection then
// probes alone; so a server that does not allow them never sees a storm.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "context.hpp"
#include "forwarded_set.hpp"

namespace dravik_lib::client {

class WarmPool : public std::enable_shared_from_this<WarmPool> {
 public:
  // For the control connection of `link`.
  WarmPool(ContextPtr context, std::shared_ptr<ControlLink> link);

  // Opens warm connections up to the pool size.
  void start();
  // Serves Connection `id` on a warm connection, if one is ready, and opens
  // its replacement; false when none is ready (the caller then opens one).
  bool serve(const shared::Uuid& id);
  // Closes every warm connection and opens no more (a drain, or the end of the tunnel).
  void stop();

 private:
  // One warm connection, owned by the coroutine that watches it on its strand.
  struct Warm {
    explicit Warm(boost::asio::any_io_executor watcher) : strand(std::move(watcher)) {}
    std::optional<shared::Delimited<shared::TlsStream>> framed;
    boost::asio::any_io_executor strand;    // the watcher's
    boost::asio::cancellation_signal wake;  // emitted on the strand to end the watcher's wait
    std::optional<shared::Uuid> claimed;    // set (under the pool's lock) when a visitor takes it
    bool closing = false;                   // set (under the pool's lock) by stop
  };
  enum class End { claimed, claimed_but_closed, idle, closed_by_server, stopped };

  // How many to open now (counted as opening, with their set-up slots taken),
  // within the rules above. Call with the lock held; spawn them after it.
  std::size_t refill_locked();
  void spawn(std::size_t count);
  void schedule_gate_retry_locked();
  // The server (or the network) ended a warm connection before use.
  void closed_unused_locked();
  void publish_locked();
  static boost::asio::awaitable<void> open_one(std::shared_ptr<WarmPool> self, boost::asio::any_io_executor strand);
  static boost::asio::awaitable<void> hold(std::shared_ptr<WarmPool> self, std::shared_ptr<Warm> warm);

  ContextPtr context_;
  std::shared_ptr<ControlLink> link_;
  std::shared_ptr<ForwardedSet> set_;
  boost::asio::any_io_executor base_;
  std::size_t target_;

  std::mutex mutex_;
  std::deque<std::shared_ptr<Warm>> ready_;  // oldest first; everything below is guarded by mutex_
  std::size_t opening_ = 0;
  std::deque<std::chrono::steady_clock::time_point> closures_;  // within the last minute
  bool stopped_ = false;
  bool suspended_ = false;
  bool probing_ = false;       // after a pause: one at a time until one is used or lasts
  bool said_stopped_ = false;  // the debug event about pausing is emitted once
  bool refill_scheduled_ = false;
  int suspensions_ = 0;
  std::shared_ptr<boost::asio::steady_timer> suspension_;  // the pause
  std::shared_ptr<boost::asio::steady_timer> gate_retry_;  // a refill when every set-up slot was taken
};

}  // namespace dravik_lib::client
