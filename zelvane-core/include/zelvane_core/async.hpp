// Asio conventions of the project: non-throwing completion tokens, a pool for
// blocking work (file system, libcurl, resolver) and a timeout race.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace zelvane_core::async {
namespace asio = boost::asio;

// Completion token that reports errors as values: `auto [ec, n] = co_await ...`.
inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// The process-wide pool for blocking work. It is never destroyed: the process
// ends once no task of it runs (wait_blocking_idle), never by joining it.
asio::thread_pool& blocking_pool();

// Waits until no task of run_blocking is queued or running, up to `limit`;
// true when none is. A task holds its caller's io_context until it ends, so
// the process waits for this before it destroys its io_context.
bool wait_blocking_idle(std::chrono::steady_clock::duration limit);

// The stop of the work the process does beside its command (the background
// update check): requested when the command has ended, so that such work ends
// at once (an HTTP transfer given this token aborts) instead of being abandoned.
std::stop_source& background_stop();

namespace detail {
void blocking_task_queued();
void blocking_task_ended();
}  // namespace detail

// Blocks until every task posted to the blocking pool before the call has
// finished. A task of run_blocking holds its caller's executor until it ends,
// so a test waits for this before it destroys an io_context it ran.
void drain_blocking_pool();

// Runs `fn` on the blocking pool and resumes the calling coroutine on its own
// executor with the result.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  auto executor = co_await asio::this_coro::executor;
  auto initiate = [executor](auto handler, F work) {
    auto guard = asio::make_work_guard(executor);
    detail::blocking_task_queued();
    asio::post(blocking_pool(),
               [handler = std::move(handler), work = std::move(work), guard = std::move(guard)]() mutable {
                 if constexpr (std::is_void_v<R>) {
                   work();
                   auto target = asio::get_associated_executor(handler, guard.get_executor());
                   asio::dispatch(target, [handler = std::move(handler)]() mutable { std::move(handler)(); });
                   guard.reset();
                   detail::blocking_task_ended();
                 } else {
                   R result = work();
                   auto target = asio::get_associated_executor(handler, guard.get_executor());
                   asio::dispatch(target, [handler = std::move(handler), result = std::move(result)]() mutable {
                     std::move(handler)(std::move(result));
                   });
                   guard.reset();
                   detail::blocking_task_ended();
                 }
               });
  };
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable, std::move(fn));
  } else {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(initiate, asio::use_awaitable,
                                                                                    std::move(fn));
  }
}

}  // namespace zelvane_core::async
