// The port input and the single-choice list.
#include "zelvane_cli/prompt.hpp"

#include <fmt/format.h>

#include <charconv>

#include "terminal.hpp"
#include "zelvane_core/term.hpp"

namespace zelvane_cli::prompt {
namespace term = zelvane_core::term;

// Asks on the terminal for a port or for one item of a list. Both prompts open a Terminal for the
// length of the call and paint for stderr, because that is where its write goes. input_port reads
// whole lines and repeats until parse_port accepts one; select switches to raw mode, reads single
// bytes and redraws the list in place. Both block their thread while waiting, so coroutines run
// them through run_blocking.
std::expected<std::uint16_t, std::string> parse_port(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  const auto last = text.find_last_not_of(" \t\r");
  if (first == std::string::npos) return std::unexpected(std::string("no number given"));
  const std::string trimmed = text.substr(first, last - first + 1);
  // Wider than a port, so that 70000 still parses here and gets the range message below.
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  // from_chars stops at the first character that is no digit; comparing `end` with the end of the
  // text rejects input such as 80a.
  if (ec != std::errc() || end != trimmed.data() + trimmed.size() || trimmed[0] == '+' || trimmed[0] == '-') {
    return std::unexpected(fmt::format("'{}' is not a whole number", trimmed));
  }
  if (value > 65535) return std::unexpected(fmt::format("{} is not between 0 and 65535", value));
  return static_cast<std::uint16_t>(value);
}

std::expected<std::uint16_t, std::string> input_port(const std::string& label) {
  auto terminal = Terminal::open();
  if (!terminal) return std::unexpected(terminal.error());
  const auto question = term::paint("?", term::Style::yellow, term::Stream::err);
  for (;;) {
    terminal->write(fmt::format("{} {}: ", question, term::paint(label, term::Style::bold, term::Stream::err)));
    auto line = terminal->read_line();
    if (!line) {
      // The cursor still stands behind the question; the line break puts the caller's error
      // message on its own line.
      terminal->write("\n");
      return std::unexpected(line.error());
    }
    auto port = parse_port(*line);
    if (port) return *port;
    terminal->write(term::paint(fmt::format("  {}; enter a port from 0 to 65535", port.error()), term::Style::red,
                                term::Stream::err) +
                    "\n");
  }
}

namespace {
// Yields one header line and one line per item. select moves the cursor up by that count, so
// neither the label nor an item may contain a line break.
std::string render_list(const std::string& label, const std::vector<std::string>& items, std::size_t selected) {
  std::string out = fmt::format("{} {} {}\n", term::paint("?", term::Style::yellow, term::Stream::err),
                                term::paint(label, term::Style::bold, term::Stream::err),
                                term::paint("(↑/↓ or j/k, Enter to choose)", term::Style::dim, term::Stream::err));
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i == selected) {
      out += term::paint("❯ " + items[i], term::Style::cyan, term::Stream::err) + "\n";
    } else {
      out += "  " + items[i] + "\n";
    }
  }
  return out;
}
}  // namespace

std::expected<std::size_t, std::string> select(const std::string& label, const std::vector<std::string>& items) {
  if (items.empty()) return std::unexpected(std::string("no items to choose from"));
  auto terminal = Terminal::open();
  if (!terminal) return std::unexpected(terminal.error());
  // The Terminal destructor leaves raw mode on return. It does not show the cursor again, so each
  // return after the hide sequence does that itself.
  if (auto raw = terminal->enter_raw(); !raw) return std::unexpected(raw.error());
  terminal->write("\x1b[?25l");  // hide the cursor while the list is shown
  std::size_t selected = 0;
  // Three items make 4 lines: redraw goes up 4, clears to the end of the screen and prints the
  // list anew.
  const std::size_t lines = items.size() + 1;
  terminal->write(render_list(label, items, selected));
  auto redraw = [&] { terminal->write(fmt::format("\x1b[{}A\x1b[J", lines) + render_list(label, items, selected)); };
  for (;;) {
    auto byte = terminal->read_byte();
    if (!byte) {
      terminal->write("\x1b[?25h");
      return std::unexpected(byte.error());
    }
    unsigned char c = *byte;
    if (c == 0x1b) {
      // An arrow key is ESC [ A / ESC O A; a lone Escape is ignored.
      if (!terminal->byte_ready(50)) continue;
      auto second = terminal->read_byte();
      if (!second) {
        terminal->write("\x1b[?25h");
        return std::unexpected(second.error());
      }
      // A byte other than [ or O is treated as a key of its own, so Escape quickly followed by j
      // moves down.
      c = *second;
      if (c == '[' || c == 'O') {
        auto third = terminal->read_byte();
        if (!third) {
          terminal->write("\x1b[?25h");
          return std::unexpected(third.error());
        }
        // Arrows map to the letter keys; other sequences become 0, which matches no branch below.
        c = *third == 'A' ? 'k' : *third == 'B' ? 'j' : 0;
      }
    }
    if (c == 'k' && selected > 0) {
      --selected;
      redraw();
    } else if (c == 'j' && selected + 1 < items.size()) {
      ++selected;
      // At either end of the list the selection stays put and nothing is redrawn.
      redraw();
    } else if (c == '\r' || c == '\n') {
      // Enter arrives as \r because enter_raw turns off ICRNL. The list is replaced by a single
      // line with the choice.
      terminal->write(fmt::format("\x1b[{}A\x1b[J", lines));
      terminal->write(fmt::format("{} {} {} {}\n", term::paint("✔", term::Style::bold_green, term::Stream::err),
                                  term::paint(label, term::Style::bold, term::Stream::err),
                                  term::paint("·", term::Style::dim, term::Stream::err),
                                  term::paint(items[selected], term::Style::bold_green, term::Stream::err)));
      terminal->write("\x1b[?25h");
      return selected;
    }
  }
}

}  // namespace zelvane_cli::prompt
