// The bound on forwarded connections in set-up: at most Options::max_setups
// run their TCP connect, TLS handshake, Accept and local connect at once; the
// Connection messages behind them wait in a queue of Options::max_queued, and
// past that they are dropped with a diagnostic event. A flood of Connection
// messages therefore costs bounded descriptors and memory, and the local
// service never sees more than max_setups connects at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <deque>
#include <memory>
#include <mutex>

#include "context.hpp"

namespace dravik_lib::client {

class SetupGate : public std::enable_shared_from_this<SetupGate> {
 public:
  SetupGate(ContextPtr context, boost::asio::any_io_executor base)
      : context_(std::move(context)), base_(std::move(base)) {}

  // A Connection message: start its set-up now, queue it, or drop it.
  void admit(shared::Uuid id);
  // A slot for a warm connection (opened ahead of its visitor), only when one
  // is free and no Connection message waits for it; false otherwise.
  bool try_acquire();
  // One set-up has ended (joined or failed): its slot goes to the next in line.
  void release();

 private:
  void start(shared::Uuid id);

  ContextPtr context_;
  boost::asio::any_io_executor base_;
  std::mutex mutex_;
  std::size_t running_ = 0;
  std::deque<shared::Uuid> waiting_;
};

}  // namespace dravik_lib::client
