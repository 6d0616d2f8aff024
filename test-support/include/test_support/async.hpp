// Running coroutines from tests: to completion on a fresh io_context, on a
// test's own io_context under a time limit, or on a small pool of io threads;
// and a connected loopback TCP pair for scripted peers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "zelvane_core/async.hpp"

namespace test_support {

// Runs `operation` on a fresh io_context until it ends and returns its result.
// The blocking pool is drained before the io_context goes: a pool task still
// holds that context's executor until it ends.
template <class T>
T run_sync(boost::asio::awaitable<T> operation) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  io.run();
  zelvane_core::async::drain_blocking_pool();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// Runs `task` (and whatever else was spawned on `io`) until `task` completes;
// throws when it takes longer than `limit`.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> task,
         std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("test task did not finish in time");
    io.run_for(std::chrono::milliseconds(50));
    if (io.stopped()) io.restart();
  }
  return future.get();
}

// Two connected TCP sockets on 127.0.0.1.
std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> socket_pair(boost::asio::io_context& io);

// An io_context run by background threads until the Runtime is destroyed.
class Runtime {
 public:
  explicit Runtime(int threads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  // Stops the threads and waits for the blocking pool; pending work stays until destruction.
  void stop();

  // Runs `task` on the io threads and waits for its result.
  template <class T>
  T block_on(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto future = boost::asio::co_spawn(io_, optional_result(std::move(task)), boost::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
    return std::move(*future.get());
  }

  // Starts `task` on the io threads; the future gives its result.
  template <class T>
  std::future<std::optional<T>> start(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, optional_result(std::move(task)), boost::asio::use_future);
  }

 private:
  // co_spawn needs a default-constructible result.
  template <class T>
  static boost::asio::awaitable<std::optional<T>> optional_result(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace test_support
