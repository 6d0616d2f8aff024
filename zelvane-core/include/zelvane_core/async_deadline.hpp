// The one deadline of the project: a piece of work raced against a watchdog
// timer. Every step that has a time limit goes through `with_deadline`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <expected>
#include <type_traits>
#include <utility>
#include <variant>

#include "zelvane_core/async.hpp"

namespace zelvane_core::async {

// The limit passed before the work finished.
struct TimedOut {};

// What a limited step gives: the work's own result, or TimedOut.
template <class T>
using Deadlined = std::expected<T, TimedOut>;

// Runs `work` with a watchdog of `limit`. Whichever ends first wins and the
// other is cancelled; the call returns once both have ended, so nothing the
// work holds is used after it returns. Neither arm throws: the work's result
// (an error value included) comes back as is, the watchdog firing first is
// TimedOut. A step cancelled from outside (an orderly stop) ends the same way
// as the work does when it sees the cancellation.
//
//   auto outcome = co_await with_deadline(socket.async_connect(endpoint), limit);
//   if (!outcome) ...timed out...; auto [ec] = *outcome;
template <class T>
asio::awaitable<Deadlined<T>> with_deadline(asio::awaitable<T> work, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer watchdog(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(work) || watchdog.async_wait(use_nothrow));
  if (outcome.index() == 1) co_return std::unexpected(TimedOut{});
  if constexpr (std::is_void_v<T>) {
    co_return Deadlined<T>{};
  } else {
    co_return Deadlined<T>(std::move(std::get<0>(outcome)));
  }
}

}  // namespace zelvane_core::async
