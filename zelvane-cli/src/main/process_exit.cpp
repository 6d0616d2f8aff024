// The orderly end of the process after its command, and the immediate exit
// kept for work that cannot be stopped.
#include "zelvane_cli/process_exit.hpp"

#include <unistd.h>

#include <cstdio>

#include "zelvane_core/async.hpp"

namespace zelvane_cli {

void ProcessEnd::run(boost::asio::io_context& io) {
  io.run();
  std::lock_guard guard(lock_);
  --running_;
  changed_.notify_all();
}

void ProcessEnd::command_ended() {
  zelvane_core::async::background_stop().request_stop();
  std::lock_guard guard(lock_);
  ended_ = true;
  changed_.notify_all();
}

void ProcessEnd::wait(boost::asio::io_context& io) {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [&] { return ended_ || running_ == 0; });
  if (!changed_.wait_for(guard, k_leftover_grace, [&] { return running_ == 0; })) {
    io.stop();  // what is left is destroyed with the io_context, each task's destructors run
    changed_.wait(guard, [&] { return running_ == 0; });
  }
}

void exit_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit: work on the blocking pool that could not be stopped must not see
  // static destructors run under its feet.
  ::_exit(status);
}

}  // namespace zelvane_cli
