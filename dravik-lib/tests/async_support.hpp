// Running coroutines to completion on a test's own io_context, and a loopback
// TCP pair for scripted peers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace test_async {
namespace asio = boost::asio;
using asio::ip::tcp;

// Runs `task` (and whatever else was spawned on `io`) until `task` completes;
// fails the test when it takes longer than `limit`.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("test task did not finish in time");
    io.run_for(std::chrono::milliseconds(50));
    if (io.stopped()) io.restart();
  }
  return future.get();
}

// Two connected TCP sockets on 127.0.0.1.
inline std::pair<tcp::socket, tcp::socket> socket_pair(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io);
  a.connect(acceptor.local_endpoint());
  tcp::socket b = acceptor.accept();
  return {std::move(a), std::move(b)};
}

}  // namespace test_async
