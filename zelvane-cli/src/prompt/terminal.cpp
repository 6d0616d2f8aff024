// Opening the controlling terminal and switching its modes.
#include "terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace zelvane_cli::prompt {

// Gives the prompts a terminal to read from and to draw on. Input comes from /dev/tty, which works
// even with stdin redirected, or else from stdin, which is not owned and so not closed; output
// goes to stderr. enter_raw saves the old modes before changing them, and restore puts them back
// from the destructor or before read_byte raises a signal.
std::expected<Terminal, std::string> Terminal::open() {
  if (::isatty(STDERR_FILENO) != 1) return std::unexpected(std::string("IO error: not a terminal"));
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd >= 0) return Terminal(fd, true);
  if (::isatty(STDIN_FILENO) == 1) return Terminal(STDIN_FILENO, false);
  return std::unexpected(std::string("IO error: no terminal to read from"));
}

// The source gives up descriptor and raw state, so that only one object restores the modes and
// closes.
Terminal::Terminal(Terminal&& other) noexcept
    : fd_(other.fd_), owned_(other.owned_), raw_(other.raw_), saved_(other.saved_) {
  other.fd_ = -1;
  other.owned_ = false;
  other.raw_ = false;
}

Terminal::~Terminal() {
  // Must come before the close, as tcsetattr needs the open descriptor.
  restore();
  if (owned_ && fd_ >= 0) ::close(fd_);
}

void Terminal::restore() {
  if (raw_) {
    ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    raw_ = false;
  }
}

void Terminal::write(const std::string& text) const {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      // Gives up silently: a failed write does not fail the prompt.
      return;
    }
    done += static_cast<size_t>(n);
  }
}

std::expected<std::string, std::string> Terminal::read_line() {
  std::string line;
  for (;;) {
    char c = 0;
    // One byte at a time, so nothing behind the line break is taken from the descriptor.
    const ssize_t n = ::read(fd_, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("IO error: ") + std::strerror(errno));
    }
    if (n == 0) {
      if (line.empty()) return std::unexpected(std::string("IO error: unexpected end of input"));
      // Input that ends without a line break still counts as a line.
      return line;
    }
    if (c == '\n') return line;
    line += c;
  }
}

std::expected<void, std::string> Terminal::enter_raw() {
  if (::tcgetattr(fd_, &saved_) != 0) return std::unexpected(std::string("IO error: ") + std::strerror(errno));
  termios raw = saved_;
  // Without ICANON keys arrive without waiting for Enter; without ISIG Ctrl+C arrives as a byte,
  // which read_byte handles. Output modes stay unchanged.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd_, TCSAFLUSH, &raw) != 0) return std::unexpected(std::string("IO error: ") + std::strerror(errno));
  // Set only after success, so restore never applies modes that were not replaced.
  raw_ = true;
  return {};
}

bool Terminal::byte_ready(int timeout_ms) const {
  pollfd p{fd_, POLLIN, 0};
  // A hangup also counts as ready, and the next read reports it; a failed poll counts as no byte.
  return ::poll(&p, 1, timeout_ms) > 0;
}

std::expected<unsigned char, std::string> Terminal::read_byte() {
  for (;;) {
    unsigned char c = 0;
    const ssize_t n = ::read(fd_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string("IO error: ") + std::strerror(errno));
    if (n == 0) return std::unexpected(std::string("IO error: unexpected end of input"));
    if (c == 0x03 || c == 0x1c) {
      // Ctrl+C / Ctrl+\ in raw mode: put the terminal back, then take the
      // signal's default action as the user expects.
      restore();
      const int sig = c == 0x03 ? SIGINT : SIGQUIT;
      std::signal(sig, SIG_DFL);
      std::raise(sig);
    }
    // Without ICANON Ctrl+D is an ordinary byte, so the end of input is reported here.
    if (c == 0x04) return std::unexpected(std::string("IO error: unexpected end of input"));
    return c;
  }
}

}  // namespace zelvane_cli::prompt
