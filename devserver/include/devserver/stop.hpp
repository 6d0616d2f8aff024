// The devserver's orderly stop. On the first SIGINT or SIGTERM the listeners
// (accept loops and the claim timer) are cancelled, so no new work is taken;
// running connections get the stop grace to finish, and are then cancelled;
// the process ends when the io_context has no work left. A second signal
// cancels the connections at once.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "devserver/services.hpp"

namespace devserver {

// After the connections were cancelled, what still holds the io_context
// (work that did not end on its signal: a fault, never the normal path) gets
// this long before the io_context is stopped and destroys it, with a line.
inline constexpr std::chrono::seconds k_after_cancel{1};

class Stopping : public std::enable_shared_from_this<Stopping> {
 public:
  // `cancelled` runs once the connections are cancelled (main stops listening
  // for signals there).
  Stopping(Tasks tasks, double grace_s, std::function<void()> cancelled)
      : tasks_(std::move(tasks)), grace_s_(grace_s), cancelled_hook_(std::move(cancelled)) {}

  // On a signal: the first closes the listeners and starts the grace (true:
  // listen for another signal); the second cancels the connections (false).
  bool begin(boost::asio::io_context& io);
  // Runs `io` on the calling thread, then counts the thread as returned.
  void run(boost::asio::io_context& io);
  // Blocks until `threads` threads have returned from run(); once the
  // connections were cancelled, stops `io` after k_after_cancel.
  void wait(boost::asio::io_context& io, unsigned threads);

 private:
  void cancel_connections();

  Tasks tasks_;
  double grace_s_;
  std::function<void()> cancelled_hook_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool begun_ = false;      // guarded by lock_
  bool cancelled_ = false;  // guarded by lock_
  unsigned returned_ = 0;   // guarded by lock_
};

}  // namespace devserver
