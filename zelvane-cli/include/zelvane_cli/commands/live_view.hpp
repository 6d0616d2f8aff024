// The live status line of `zelvane mirror` on a terminal: one line under the
// banner with open and total connections, bytes in and out, and the tunnel's
// uptime, or "reconnecting in N s" while it is down. Other output goes through
// it so the line is cleared first and drawn again below.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dravik_lib/options.hpp"

namespace zelvane_cli::commands::mirror {

// A duration as "42s", "5m 02s", "3h 04m".
std::string format_uptime(std::chrono::seconds elapsed);

// What a tunnel's live line shows after its byte counts, the same in `mirror`
// and `up`: " · warm k/N" when warm connections were asked for, " · N refused
// (max M open)" once connections were refused at the open bound; empty when
// there is nothing to add.
std::string connection_notes(const dravik_lib::client::Stats::Snapshot& snapshot);

class LiveView {
 public:
  // `enabled`: standard output is a terminal and --plain was not given.
  // `colour`: colour is allowed (NO_COLOR unset).
  LiveView(bool enabled, bool colour, std::shared_ptr<dravik_lib::client::Stats> stats);

  bool enabled() const { return enabled_; }

  // The tunnel came up now (uptime counts from here).
  void up();
  // The tunnel is down; the next attempt is at `retry_at`.
  void down(std::chrono::steady_clock::time_point retry_at);

  // Prints `text` (whole lines) on `stream` below a cleared status line.
  void print(std::FILE* stream, const std::string& text);

  // The status line's text for the current state, without colour or escapes.
  std::string status_text() const;

  // Clears the line for good: nothing is drawn after this.
  void stop();

  // Redraws `view`'s line at most 4 times a second until it is stopped.
  static boost::asio::awaitable<void> run(std::shared_ptr<LiveView> view);

 private:
  void draw_locked();

  const bool enabled_;
  const bool colour_;
  std::shared_ptr<dravik_lib::client::Stats> stats_;
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point up_since_{};
  std::optional<std::chrono::steady_clock::time_point> retry_at_;
  bool drawn_ = false;
  bool stopped_ = false;
};

}  // namespace zelvane_cli::commands::mirror
