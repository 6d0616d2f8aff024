// The blocking-work pool.
#include "zelvane_core/async.hpp"

namespace zelvane_core::async {

asio::thread_pool& blocking_pool() {
  // Deliberately leaked: joining its threads at exit would wait for abandoned work.
  static auto* pool = new asio::thread_pool(8);
  return *pool;
}

}  // namespace zelvane_core::async
