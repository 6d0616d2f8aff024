// How the process ends after its command: the work beside the command is
// stopped, the io threads finish what is left for a short bounded time, and
// then the process returns its status with every destructor run. Ending at
// once without them (exit_process) is kept for work that cannot be stopped.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zelvane_cli {

// Work left on the io threads when the command has ended (the stopped update
// check finishing, connection tasks closing) gets this long before the
// io_context is stopped and its remaining tasks are destroyed.
inline constexpr std::chrono::milliseconds k_leftover_grace{250};
// Work still on the blocking pool then gets this long to end.
inline constexpr std::chrono::milliseconds k_blocking_grace{2000};

class ProcessEnd {
 public:
  // `threads`: how many threads will run the io_context through run().
  explicit ProcessEnd(unsigned threads) : running_(threads) {}

  // Runs `io` on the calling thread until it has no work left or is stopped.
  void run(boost::asio::io_context& io);
  // The command has ended: requests the stop of the work beside it
  // (zelvane_core::async::background_stop).
  void command_ended();
  // Blocks until the command has ended and every io thread has returned;
  // past k_leftover_grace after the command's end, `io` is stopped.
  void wait(boost::asio::io_context& io);

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  unsigned running_;    // guarded by lock_
  bool ended_ = false;  // guarded by lock_
};

// Flushes standard output and error, then ends the process with `status` at
// once, without destructors: for work that could not be stopped in time.
[[noreturn]] void exit_process(int status);

}  // namespace zelvane_cli
