// sd_notify through libsystemd where the build has it (ZELVANE_HAVE_SYSTEMD).
#include "zelvane_cli/notify.hpp"

#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>

#include "zelvane_core/async.hpp"
#include "zelvane_core/env.hpp"

#if defined(ZELVANE_HAVE_SYSTEMD)
#include <systemd/sd-daemon.h>
#endif

namespace zelvane_cli::notify {
namespace {

boost::asio::awaitable<void> watchdog_loop(std::chrono::microseconds period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    send("WATCHDOG=1");
    timer.expires_after(period / 2);
    auto [ec] = co_await timer.async_wait(zelvane_core::async::use_nothrow);
    if (ec) co_return;
  }
}

}  // namespace

bool enabled() {
#if defined(ZELVANE_HAVE_SYSTEMD)
  return zelvane_core::env::get("NOTIFY_SOCKET").has_value();
#else
  return false;
#endif
}

void send(std::string_view state) {
#if defined(ZELVANE_HAVE_SYSTEMD)
  if (!enabled()) return;
  const std::string text(state);
  sd_notify(0, text.c_str());
#else
  (void)state;
#endif
}

void ready() {
  send("READY=1");
}

void reloading() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const auto usec =
      static_cast<unsigned long long>(now.tv_sec) * 1000000ULL + static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
  send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void stopping() {
  send("STOPPING=1");
}

void status(const std::string& summary) {
  send("STATUS=" + summary);
}

std::optional<std::chrono::microseconds> watchdog_interval() {
#if defined(ZELVANE_HAVE_SYSTEMD)
  if (!enabled()) return std::nullopt;
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
#else
  return std::nullopt;
#endif
}

void start_watchdog(boost::asio::any_io_executor executor) {
  const auto period = watchdog_interval();
  if (!period) return;
  boost::asio::co_spawn(executor, watchdog_loop(*period), boost::asio::detached);
}

}  // namespace zelvane_cli::notify
