// The blocking-work pool.
#include "zelvane_core/async.hpp"

#include <condition_variable>
#include <latch>
#include <mutex>

namespace zelvane_core::async {
namespace {
constexpr int k_blocking_threads = 8;

// Tasks of run_blocking queued or running. Deliberately leaked, like the pool:
// a task may end while the process is ending.
struct InFlight {
  std::mutex lock;
  std::condition_variable idle;
  std::size_t count = 0;  // guarded by lock
};
InFlight& in_flight() {
  static auto* state = new InFlight;
  return *state;
}
}  // namespace

namespace detail {
void blocking_task_queued() {
  std::lock_guard guard(in_flight().lock);
  ++in_flight().count;
}
void blocking_task_ended() {
  auto& state = in_flight();
  std::lock_guard guard(state.lock);
  if (--state.count == 0) state.idle.notify_all();
}
}  // namespace detail

bool wait_blocking_idle(std::chrono::steady_clock::duration limit) {
  auto& state = in_flight();
  std::unique_lock guard(state.lock);
  return state.idle.wait_for(guard, limit, [&] { return state.count == 0; });
}

std::stop_source& background_stop() {
  static auto* source = new std::stop_source;  // leaked: read by work that may outlive main
  return *source;
}

asio::thread_pool& blocking_pool() {
  // Deliberately leaked: its threads are never joined; the process waits for its tasks instead.
  static auto* pool = new asio::thread_pool(k_blocking_threads);
  return *pool;
}

void drain_blocking_pool() {
  // One task per thread, each held until all have started: then every thread
  // has finished (and destroyed) whatever it ran before.
  std::latch all_started(k_blocking_threads);
  std::latch all_done(k_blocking_threads);
  for (int i = 0; i < k_blocking_threads; ++i) {
    asio::post(blocking_pool(), [&] {
      all_started.arrive_and_wait();
      all_done.count_down();
    });
  }
  all_done.wait();
}

}  // namespace zelvane_core::async
