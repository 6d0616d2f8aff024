// The live view of `zelvane up` on a terminal: one line per tunnel (name,
// domain, open/total, bytes in/out, "warm k/N" with a pool, state with its
// up-time or "reconnecting in N s"), redrawn in place only when its text
// changed and at most 4 times a second. Messages are printed above the lines.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zelvane_cli/commands/up_output.hpp"

namespace zelvane_cli::commands::up {

class LiveOutput final : public Output, public std::enable_shared_from_this<LiveOutput> {
 public:
  // A view that redraws itself on `executor` until close().
  static std::shared_ptr<LiveOutput> start(boost::asio::any_io_executor executor, bool colour);
  explicit LiveOutput(bool colour) : colour_(colour) {}

  void stopped(const tunnel::Target& target, const std::string& reason) override;
  void message(const std::string& text) override;
  void watch(std::shared_ptr<tunnel::TunnelSupervisor> supervisor,
             std::shared_ptr<dravik_lib::client::Stats> stats) override;
  void unwatch(const std::shared_ptr<tunnel::TunnelSupervisor>& supervisor) override;
  void close() override;

  // The lines for the tunnels' current state, without escapes.
  std::vector<std::string> lines() const;
  // Draws the lines again if their text changed since the last drawing.
  void refresh();

 private:
  struct Row {
    std::shared_ptr<tunnel::TunnelSupervisor> supervisor;
    std::shared_ptr<dravik_lib::client::Stats> stats;
  };
  std::vector<std::string> lines_locked() const;
  void erase_locked();
  void draw_locked(const std::vector<std::string>& lines);

  const bool colour_;
  mutable std::mutex mutex_;
  std::vector<Row> rows_;
  std::vector<std::string> drawn_;  // what the terminal shows now
  bool closed_ = false;
};

}  // namespace zelvane_cli::commands::up
