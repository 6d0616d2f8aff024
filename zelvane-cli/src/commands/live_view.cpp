// The mirror's status line: formatting, and drawing it in place with \r and
// erase-line so it never scrolls the terminal.
#include "zelvane_cli/commands/live_view.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "zelvane_core/async.hpp"
#include "zelvane_core/async_net.hpp"
#include "zelvane_core/term.hpp"
#include "zelvane_core/text.hpp"

namespace zelvane_cli::commands::mirror {
namespace {
// Keeps one status line below whatever else the command prints. up() and down() switch what the
// line says, print() lifts it out of the way of other text, and run() redraws it so that the
// uptime and the countdown move. They share the state under mutex_, which also keeps their
// terminal writes from mixing. drawn_ records whether the line is on screen and so has to be
// erased first, and stop() ends drawing for good.
constexpr auto k_redraw_period = std::chrono::milliseconds(250);  // at most 4 redraws a second
using zelvane_core::term::k_clear_line;
}  // namespace

// Smaller units are cut off, not rounded: 125 gives "2m 05s" and 3725 gives "1h 02m". Hours do not
// roll over into days, so 90000 gives "25h 00m".
std::string format_uptime(std::chrono::seconds elapsed) {
  const auto total = elapsed.count();
  if (total < 60) return fmt::format("{}s", total);
  if (total < 3600) return fmt::format("{}m {:02}s", total / 60, total % 60);
  return fmt::format("{}h {:02}m", total / 3600, (total % 3600) / 60);
}

std::string connection_notes(const dravik_lib::client::Stats::Snapshot& snapshot) {
  std::string text;
  // With a pool: the warm connections ready of those asked for.
  if (snapshot.warm_target > 0) text += fmt::format(" · warm {}/{}", snapshot.warm, snapshot.warm_target);
  // The open bound was reached: visitors past it were refused.
  if (snapshot.refused > 0) text += fmt::format(" · {} refused (max {} open)", snapshot.refused, snapshot.max_open);
  return text;
}

LiveView::LiveView(bool enabled, bool colour, std::shared_ptr<dravik_lib::client::Stats> stats)
    : enabled_(enabled), colour_(colour), stats_(std::move(stats)) {}

// Restarts the uptime on every connection and clears retry_at_, which is what turns status_text()
// from the countdown back to the uptime.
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
  // Remembered here because drawn_ is cleared before the text goes out. The erase is flushed first
  // since `stream` may be stderr: left in stdout's buffer, it could reach the terminal after the
  // text and wipe part of it.
  const bool was_drawn = enabled_ && drawn_;
  if (was_drawn) {
    std::fputs(k_clear_line.data(), stdout);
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
  using zelvane_core::text::ByteUnits;  // the status line counts in powers of 1000: "12.3 KB"
  std::string text = fmt::format("{} open · {} total · {} in · {} out", snapshot.open, snapshot.total,
                                 zelvane_core::text::format_bytes(snapshot.bytes_in, ByteUnits::decimal),
                                 zelvane_core::text::format_bytes(snapshot.bytes_out, ByteUnits::decimal));
  text += connection_notes(snapshot);
  if (retry_at_) {
    // Rounded up, so 1.2 s left shows as 2 s. A retry time already past would be negative; now -
    // now is a zero of the matching type that holds it at 0.
    const auto left = std::chrono::ceil<std::chrono::seconds>(std::max(*retry_at_ - now, now - now));
    text += fmt::format(" · reconnecting in {} s", left.count());
  } else {
    text += " · up " + format_uptime(std::chrono::duration_cast<std::chrono::seconds>(now - up_since_));
  }
  return text;
}

// Takes no lock itself: each caller already holds mutex_.
void LiveView::draw_locked() {
  const std::string text = status_text();
  if (colour_) {
    using zelvane_core::term::Style;
    fmt::print(stdout, "{}{}", k_clear_line, zelvane_core::term::styled(text, retry_at_ ? Style::yellow : Style::dim));
  } else {
    fmt::print(stdout, "{}{}", k_clear_line, text);
  }
  std::fflush(stdout);
  drawn_ = true;
}

void LiveView::stop() {
  std::lock_guard lock(mutex_);
  if (enabled_ && drawn_) {
    std::fputs(k_clear_line.data(), stdout);
    std::fflush(stdout);
  }
  drawn_ = false;
  stopped_ = true;
}

// Takes the pointer by value so that the view lives as long as this loop, even when started
// detached. After stop() it returns at its next tick.
boost::asio::awaitable<void> LiveView::run(std::shared_ptr<LiveView> view) {
  if (!view->enabled_) co_return;
  zelvane_core::async::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(k_redraw_period);
    co_await timer.async_wait();
    // Locked only after the wait and released at the end of each round, so the coroutine never
    // suspends while holding the mutex.
    std::lock_guard lock(view->mutex_);
    if (view->stopped_) co_return;
    if (view->drawn_) view->draw_locked();
  }
}

}  // namespace zelvane_cli::commands::mirror
