// The blocking-work pool.
#include "zelvane_core/async.hpp"

#include <latch>

namespace zelvane_core::async {
namespace {
constexpr int k_blocking_threads = 8;
}  // namespace

asio::thread_pool& blocking_pool() {
  // Deliberately leaked: joining its threads at exit would wait for abandoned work.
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
