// The mirror's status line: formatting, and drawing it in place with \r and
// erase-line so it never scrolls the terminal.
#include "zelvane_cli/commands/live_view.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "zelvane_core/async.hpp"

namespace zelvane_cli::commands::mirror {
namespace {
constexpr auto k_redraw_period = std::chrono::milliseconds(250);  // at most 4 redraws a second
constexpr const char* k_clear_line = "\r\x1b[2K";
constexpr const char* k_dim = "\x1b[2m";
constexpr const char* k_yellow = "\x1b[33m";
constexpr const char* k_reset = "\x1b[0m";
}  // namespace

std::string format_bytes(std::uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  const char* const units[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  while (value >= 1000.0 && unit + 1 < std::size(units)) {
    value /= 1000.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, units[unit]);
}

std::string format_uptime(std::chrono::seconds elapsed) {
  const auto total = elapsed.count();
  if (total < 60) return fmt::format("{}s", total);
  if (total < 3600) return fmt::format("{}m {:02}s", total / 60, total % 60);
  return fmt::format("{}h {:02}m", total / 3600, (total % 3600) / 60);
}

LiveView::LiveView(bool enabled, bool colour, std::shared_ptr<dravik_lib::client::Stats> stats)
    : enabled_(enabled), colour_(colour), stats_(std::move(stats)) {}

void LiveView::up() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  up_since_ = std::chrono::steady_clock::now();
  retry_at_.reset();
  if (enabled_) draw_locked();
}

void LiveView::down(std::chrono::steady_clock::time_point retry_at) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  retry_at_ = retry_at;
  if (enabled_) draw_locked();
}

void LiveView::print(std::FILE* stream, const std::string& text) {
  std::lock_guard lock(mutex_);
  const bool was_drawn = enabled_ && drawn_;
  if (was_drawn) {
    std::fputs(k_clear_line, stdout);
    std::fflush(stdout);
    drawn_ = false;
  }
  std::fputs(text.c_str(), stream);
  std::fflush(stream);
  if (was_drawn && !stopped_) draw_locked();  // the line comes back below; before the first up() there is none
}

std::string LiveView::status_text() const {
  const auto snapshot = stats_ ? stats_->snapshot() : dravik_lib::client::Stats::Snapshot{};
  const auto now = std::chrono::steady_clock::now();
  std::string text = fmt::format("{} open · {} total · {} in · {} out", snapshot.open, snapshot.total,
                                 format_bytes(snapshot.bytes_in), format_bytes(snapshot.bytes_out));
  // With --pool: the warm connections ready of those asked for.
  if (snapshot.warm_target > 0) text += fmt::format(" · warm {}/{}", snapshot.warm, snapshot.warm_target);
  if (retry_at_) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(std::max(*retry_at_ - now, now - now));
    text += fmt::format(" · reconnecting in {} s", left.count());
  } else {
    text += " · up " + format_uptime(std::chrono::duration_cast<std::chrono::seconds>(now - up_since_));
  }
  return text;
}

void LiveView::draw_locked() {
  const std::string text = status_text();
  if (colour_) {
    fmt::print(stdout, "{}{}{}{}", k_clear_line, retry_at_ ? k_yellow : k_dim, text, k_reset);
  } else {
    fmt::print(stdout, "{}{}", k_clear_line, text);
  }
  std::fflush(stdout);
  drawn_ = true;
}

void LiveView::stop() {
  std::lock_guard lock(mutex_);
  if (enabled_ && drawn_) {
    std::fputs(k_clear_line, stdout);
    std::fflush(stdout);
  }
  drawn_ = false;
  stopped_ = true;
}

boost::asio::awaitable<void> LiveView::run(std::shared_ptr<LiveView> view) {
  if (!view->enabled_) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(k_redraw_period);
    co_await timer.async_wait(zelvane_core::async::use_nothrow);
    std::lock_guard lock(view->mutex_);
    if (view->stopped_) co_return;
    if (view->drawn_) view->draw_locked();
  }
}

}  // namespace zelvane_cli::commands::mirror
