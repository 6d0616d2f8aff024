// The orderly stop: listeners first, then the connections after the grace.
#include "devserver/stop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <string>
#include <utility>

#include "devserver/options.hpp"
#include "zelvane_core/async.hpp"
#include "zelvane_core/async_net.hpp"

namespace devserver {
namespace {
namespace asio = boost::asio;

// How often the grace looks whether every connection has finished.
constexpr std::chrono::milliseconds k_poll{20};

void say(const std::string& line) {
  std::fputs(("zelvane-devserver: " + line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool Stopping::begin(asio::io_context& io) {
  bool second = false;
  {
    std::lock_guard guard(lock_);
    second = std::exchange(begun_, true);
  }
  if (second) {
    say("stopping now");
    cancel_connections();
    return false;
  }
  say("stopping: no new connections; running ones have " + std::to_string(grace_s_) + " s to finish");
  tasks_.listeners->emit(asio::cancellation_type::terminal);
  auto grace = [](std::shared_ptr<Stopping> self) -> asio::awaitable<void> {
    const auto deadline = std::chrono::steady_clock::now() + seconds_duration(self->grace_s_);
    zelvane_core::async::steady_timer timer(co_await asio::this_coro::executor);
    while (self->tasks_.connections->live() > 0 && std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(k_poll);
      co_await timer.async_wait();
    }
    self->cancel_connections();
  };
  asio::co_spawn(io, grace(shared_from_this()), asio::detached);
  return true;
}

void Stopping::cancel_connections() {
  {
    std::lock_guard guard(lock_);
    if (std::exchange(cancelled_, true)) return;
  }
  tasks_.connections->emit(asio::cancellation_type::terminal);
  if (cancelled_hook_) cancelled_hook_();
  std::lock_guard guard(lock_);
  changed_.notify_all();
}

void Stopping::run(asio::io_context& io) {
  io.run();
  std::lock_guard guard(lock_);
  ++returned_;
  changed_.notify_all();
}

void Stopping::wait(asio::io_context& io, unsigned threads) {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [&] { return cancelled_ || returned_ == threads; });
  if (!changed_.wait_for(guard, k_after_cancel, [&] { return returned_ == threads; })) {
    // Every connection, joins included, ends on its signal; what still holds
    // the io_context did not, and is destroyed with it.
    say("stopping the event loop: work was left after the connections were cancelled");
    io.stop();
    changed_.wait(guard, [&] { return returned_ == threads; });
  }
}

}  // namespace devserver
