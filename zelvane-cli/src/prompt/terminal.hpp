// The terminal behind the prompts: /dev/tty for input, standard error for
// drawing, and a scoped raw mode.
#pragma once

#include <termios.h>

#include <expected>
#include <string>

namespace zelvane_cli::prompt {

class Terminal {
 public:
  // Fails when standard error is not a terminal or no terminal can be read.
  static std::expected<Terminal, std::string> open();
  Terminal(Terminal&& other) noexcept;
  Terminal& operator=(Terminal&&) = delete;
  ~Terminal();

  // Reads one line in the terminal's normal (cooked) mode, without the newline.
  std::expected<std::string, std::string> read_line();
  // Switches to raw mode (no echo, byte at a time) until the Terminal is gone.
  std::expected<void, std::string> enter_raw();
  // Reads one byte in raw mode.
  std::expected<unsigned char, std::string> read_byte();
  // True when a byte arrives within `timeout_ms` (raw mode).
  bool byte_ready(int timeout_ms) const;
  // Writes to standard error.
  void write(const std::string& text) const;

 private:
  explicit Terminal(int fd, bool owned) : fd_(fd), owned_(owned) {}
  void restore();
  int fd_ = -1;
  bool owned_ = false;
  bool raw_ = false;
  termios saved_{};
};

}  // namespace zelvane_cli::prompt
