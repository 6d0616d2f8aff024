// The download progress bar, drawn as
// "[{elapsed_precise}] [{bar:40}] {bytes}/{total_bytes} ({eta}) {msg}" with "=>-".
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace zelvane_cli::update {

// One moment of a transfer.
struct ProgressState {
  std::chrono::steady_clock::duration elapsed{};
  std::uint64_t done = 0;
  std::uint64_t total = 0;  // 0 when unknown
  std::string message;
};

// The bar's line for `state` (no line break, no trailing spaces).
std::string render_progress(const ProgressState& state);

// A bar on `stream`: redrawn in place when the stream is a terminal (`live`),
// otherwise drawn once in its final state by finish().
class ProgressBar {
 public:
  ProgressBar(std::FILE* stream, bool live, std::uint64_t total);
  // Records the bytes done so far; redraws at most ten times a second.
  void update(std::uint64_t done);
  // Draws the final state with `message` and ends the line.
  void finish(const std::string& message = "");

 private:
  void draw(bool final_line);
  std::FILE* stream_;
  bool live_;
  ProgressState state_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace zelvane_cli::update
