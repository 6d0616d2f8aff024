// Drawing the live view of `zelvane up`: the block of tunnel lines is erased
// and written again below any message, with the cursor left under it.
#include "zelvane_cli/commands/up_live.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "zelvane_cli/commands/live_view.hpp"
#include "zelvane_core/async.hpp"
#include "zelvane_core/term.hpp"
#include "zelvane_core/text.hpp"

namespace zelvane_cli::commands::up {
namespace {

constexpr auto k_redraw_period = std::chrono::milliseconds(250);  // at most 4 redraws a second
constexpr const char* k_erase_line = "\x1b[2K";
constexpr const char* k_dim = "\x1b[2m";
constexpr const char* k_yellow = "\x1b[33m";
constexpr const char* k_red = "\x1b[31m";
constexpr const char* k_reset = "\x1b[0m";

boost::asio::awaitable<void> redraw_loop(std::weak_ptr<LiveOutput> weak) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(k_redraw_period);
    co_await timer.async_wait(zelvane_core::async::use_nothrow);
    auto view = weak.lock();
    if (!view) co_return;
    view->refresh();
  }
}

}  // namespace

std::shared_ptr<LiveOutput> LiveOutput::start(boost::asio::any_io_executor executor, bool colour) {
  auto view = std::make_shared<LiveOutput>(colour);
  boost::asio::co_spawn(executor, redraw_loop(view), boost::asio::detached);
  return view;
}

std::vector<std::string> LiveOutput::lines() const {
  std::lock_guard lock(mutex_);
  return lines_locked();
}

std::vector<std::string> LiveOutput::lines_locked() const {
  std::size_t name_width = 0;
  std::size_t domain_width = 0;
  for (const auto& row : rows_) {
    name_width = std::max(name_width, zelvane_core::term::visible(row.supervisor->target().name).size());
    domain_width = std::max(domain_width, row.supervisor->target().domain.text().size());
  }
  std::vector<std::string> lines;
  const auto now_steady = std::chrono::steady_clock::now();
  const auto now = std::chrono::system_clock::now();
  for (const auto& row : rows_) {
    const auto status = row.supervisor->status();
    const auto counts = row.stats ? row.stats->snapshot() : dravik_lib::client::Stats::Snapshot{};
    std::string state;
    switch (status.state) {
      case tunnel::State::connected:
        state = "connected · up " + mirror::format_uptime(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::max(now - status.since, now - now)));
        break;
      case tunnel::State::reconnecting:
        if (status.retry_at) {
          const auto left =
              std::chrono::ceil<std::chrono::seconds>(std::max(*status.retry_at - now_steady, now_steady - now_steady));
          state = fmt::format("reconnecting in {} s", left.count());
        } else {
          state = "reconnecting";
        }
        break;
      case tunnel::State::connecting: state = "connecting"; break;
      case tunnel::State::stopped: state = "stopped"; break;
    }
    lines.push_back(
        fmt::format("{:<{}}  {:<{}}  {} open/{} total · {} in · {} out{} · {}",
                    zelvane_core::term::visible(row.supervisor->target().name), name_width,
                    row.supervisor->target().domain.text(), domain_width, counts.open, counts.total,
                    zelvane_core::text::format_bytes(counts.bytes_in, zelvane_core::text::ByteUnits::decimal),
                    zelvane_core::text::format_bytes(counts.bytes_out, zelvane_core::text::ByteUnits::decimal),
                    mirror::connection_notes(counts), state));
  }
  return lines;
}

void LiveOutput::erase_locked() {
  if (drawn_.empty()) return;
  // To the start of the block's first line, then erase to the end of the screen.
  fmt::print(stdout, "\x1b[{}F\x1b[J", drawn_.size());
  drawn_.clear();
}

void LiveOutput::draw_locked(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto state = rows_[i].supervisor->status().state;
    const char* tone = state == tunnel::State::connected ? k_dim : state == tunnel::State::stopped ? k_red : k_yellow;
    text += k_erase_line;
    text += colour_ ? fmt::format("{}{}{}", tone, lines[i], k_reset) : lines[i];
    text += "\n";
  }
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  drawn_ = lines;
}

void LiveOutput::refresh() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  auto lines = lines_locked();
  if (lines == drawn_) return;  // nothing changed: nothing is written
  erase_locked();
  draw_locked(lines);
}

void LiveOutput::stopped(const tunnel::Target& target, const std::string& reason) {
  message(
      fmt::format("{} stopped ({})", zelvane_core::term::visible(target.name), zelvane_core::term::visible(reason)));
}

void LiveOutput::message(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  auto lines = lines_locked();
  erase_locked();
  fmt::print(stdout, "{}\n", text);
  draw_locked(lines);
}

void LiveOutput::watch(std::shared_ptr<tunnel::TunnelSupervisor> supervisor,
                       std::shared_ptr<dravik_lib::client::Stats> stats) {
  std::lock_guard lock(mutex_);
  rows_.push_back(Row{std::move(supervisor), std::move(stats)});
}

void LiveOutput::unwatch(const std::shared_ptr<tunnel::TunnelSupervisor>& supervisor) {
  std::lock_guard lock(mutex_);
  std::erase_if(rows_, [&](const Row& row) { return row.supervisor == supervisor; });
}

void LiveOutput::close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  auto lines = lines_locked();
  erase_locked();
  draw_locked(lines);  // the last state stays on the screen
  closed_ = true;
}

}  // namespace zelvane_cli::commands::up
