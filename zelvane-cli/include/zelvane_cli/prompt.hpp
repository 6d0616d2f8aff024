// Terminal prompts drawn on standard error: a whole-number input and a
// single-choice list. Both fail cleanly when standard error is not a terminal
// or the terminal's input ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace zelvane_cli::prompt {

// Asks `label` until the entry is a whole number from 0 to 65535.
std::expected<std::uint16_t, std::string> input_port(const std::string& label);

// Shows `items` with the first preselected; arrow keys or j/k move, Enter
// chooses. It cannot be dismissed without choosing. Returns the index.
std::expected<std::size_t, std::string> select(const std::string& label, const std::vector<std::string>& items);

// Parses a whole number 0..65535 (surrounding spaces allowed).
std::expected<std::uint16_t, std::string> parse_port(const std::string& text);

}  // namespace zelvane_cli::prompt
