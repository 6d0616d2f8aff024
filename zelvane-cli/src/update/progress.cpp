// Rendering and drawing of the download progress bar.
#include "update/progress.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "zelvane_core/text.hpp"

namespace zelvane_cli::update {
namespace {
using namespace std::chrono;
// The download counts in powers of 1024: "1.50 KiB".
using zelvane_core::text::ByteUnits;
using zelvane_core::text::format_bytes;

// Turns the byte counts of a transfer into one line of text and writes it to a stream. The
// rendering functions depend only on the ProgressState they are given, while ProgressBar keeps
// that state with its clock readings and reaches the stream through draw. A live bar is drawn at
// construction, redrawn by update and closed by finish; on any other stream nothing appears until
// finish.
constexpr std::size_t k_bar_width = 40;
constexpr char k_filled = '=';
constexpr char k_head = '>';
constexpr char k_empty = '-';
constexpr milliseconds k_redraw_interval{100};

std::string format_elapsed(steady_clock::duration elapsed) {
  const auto secs = duration_cast<seconds>(elapsed).count();
  return fmt::format("{:02}:{:02}:{:02}", secs / 3600, (secs / 60) % 60, secs % 60);
}

std::string format_eta(const ProgressState& state) {
  // Returning here avoids a division by zero and an unsigned subtraction that would wrap.
  // Otherwise the average pace so far is extended: 20 of 100 bytes in 10 s is 0.5 s per byte, so
  // 80 bytes give "40s". Larger units are cut, not rounded: 5400 s shows "1h".
  if (state.done == 0 || state.total <= state.done) return "0s";
  const double per_byte = duration<double>(state.elapsed).count() / static_cast<double>(state.done);
  const auto left = static_cast<std::uint64_t>(per_byte * static_cast<double>(state.total - state.done));
  if (left < 60) return fmt::format("{}s", left);
  if (left < 3600) return fmt::format("{}m", left / 60);
  if (left < 86400) return fmt::format("{}h", left / 3600);
  return fmt::format("{}d", left / 86400);
}

std::string format_bar(const ProgressState& state) {
  const std::uint64_t done = std::min(state.done, state.total);
  // Half done gives 20 filled cells, the head and 19 empty ones, 40 in all. A full bar has no room
  // for the head, hence the separate return below.
  const std::size_t filled = state.total == 0 ? 0 : static_cast<std::size_t>(done * k_bar_width / state.total);
  if (filled >= k_bar_width) return std::string(k_bar_width, k_filled);
  return std::string(filled, k_filled) + k_head + std::string(k_bar_width - filled - 1, k_empty);
}

}  // namespace

std::string render_progress(const ProgressState& state) {
  std::string line = fmt::format("[{}] [{}] {}/{} ({}) {}", format_elapsed(state.elapsed), format_bar(state),
                                 format_bytes(state.done, ByteUnits::binary),
                                 format_bytes(state.total, ByteUnits::binary), format_eta(state), state.message);
  // An empty message leaves a space after the ETA, which is removed here.
  line.erase(line.find_last_not_of(' ') + 1);
  return line;
}

ProgressBar::ProgressBar(std::FILE* stream, bool live, std::uint64_t total)
    : stream_(stream), live_(live), start_(steady_clock::now()) {
  state_.total = total;
  if (live_) draw(false);
}

void ProgressBar::update(std::uint64_t done) {
  state_.done = done;
  if (!live_) return;
  // A skipped redraw loses nothing, since the count is already stored for the next draw.
  if (steady_clock::now() - last_draw_ >= k_redraw_interval) draw(false);
}

void ProgressBar::finish(const std::string& message) {
  state_.message = message;
  draw(true);
}

void ProgressBar::draw(bool final_line) {
  last_draw_ = steady_clock::now();
  state_.elapsed = last_draw_ - start_;
  const std::string line = render_progress(state_);
  if (live_) {
    // The carriage return goes back to the line's start and the escape sequence clears what a
    // longer earlier line left behind.
    fmt::print(stream_, "\r{}\x1b[K{}", line, final_line ? "\n" : "");
  } else {
    fmt::print(stream_, "{}\n", line);
  }
  std::fflush(stream_);
}

}  // namespace zelvane_cli::update
