// Terminal colour: whether a stream gets colour, and styled text; text from
// elsewhere made safe to print.
#pragma once

#include <string>
#include <string_view>

namespace zelvane_core::term {

enum class Stream { out, err };
enum class Style { bold_green, blue, dim, yellow, bold, red, cyan };

// Colour is on when the stream is a terminal, unless NO_COLOR is set (non-empty)
// or CLICOLOR is "0"; CLICOLOR_FORCE (not "0") turns it on for any stream.
// NO_COLOR always wins.
bool colour_enabled(Stream stream);

// `text` wrapped in the style's escape sequences when colour is on for `stream`.
std::string paint(std::string_view text, Style style, Stream stream);

// `text` wrapped in the style's escape sequences, for a caller that has
// already decided on colour (a line redrawn many times decides once).
std::string styled(std::string_view text, Style style);

// Back to the start of the line and the whole line erased: a status line
// drawn in place over its last drawing.
inline constexpr std::string_view k_clear_line = "\r\x1b[2K";

// `text` with every control character made visible, so that text a server sent
// cannot move the cursor, retitle the window, clear the screen or start a line
// of its own: C0 controls and DEL as \xNN (ESC is "\x1b"), C1 controls
// (U+0080..U+009F) as \u{NN}, the bidirectional overrides and isolates
// (U+202A..U+202E, U+2066..U+2069, which reorder what follows them on the
// line) as \u{NNNN}, and bytes that are not UTF-8 as \xNN. Everything else,
// other scripts and emoji included, is kept as it is.
std::string visible(std::string_view text);

// A serialized JSON document with the C1 controls and the bidirectional
// overrides and isolates inside its strings written as \uNNNN escapes: the
// same document for a JSON reader, but nothing in it can reorder or control
// the terminal it is printed to. (JSON already escapes the C0 controls.)
std::string visible_json(std::string_view json_text);

// True when the stream's file descriptor is a terminal.
bool is_terminal(Stream stream);

}  // namespace zelvane_core::term
