// zelvane.toml, the file of `zelvane up`: where it lives, what it holds, and
// the reader that refuses a bad file with one line per fault, each naming the
// file, line and column.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvane_cli/commands/tunnel_limits.hpp"
#include "zelvane_core/domain.hpp"

namespace zelvane_cli::config {

inline constexpr std::string_view k_file_name = "zelvane.toml";
inline constexpr std::chrono::seconds k_default_drain_timeout{30};
inline constexpr const char* k_default_local_host = "127.0.0.1";

// Where a value stood in the file (1-based).
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
};

// One [[tunnel]] table.
struct TunnelEntry {
  std::string name;                     // default: the domain; unique in the file
  zelvane_core::domain::Domain domain;  // checked by the rule every entry point uses
  std::uint16_t port = 0;
  std::string local_host = k_default_local_host;
  std::optional<std::uint32_t> pool;  // warm connections, 0..16
  Position position;                  // of the table's header

  // Same tunnel: a reload leaves it untouched (the position does not count).
  bool same_as(const TunnelEntry& other) const;
};

// The whole file, validated.
struct File {
  std::filesystem::path path;  // absolute
  std::optional<std::string> host;
  std::optional<std::string> proxy;  // "" = none
  std::optional<std::chrono::seconds> drain_timeout;
  std::optional<std::string> metrics;     // "ADDR:PORT" of the admin address
  std::optional<std::string> access_log;  // a file, or "-" for standard output
  commands::tunnel::Limits limits;        // [limits]: over ZELVANE_TUNNEL_LIMITS, key by key
  std::vector<TunnelEntry> tunnels;
};

// Why a file was refused: each line ready to print ("Invalid configuration:
// /home/u/.config/zelvane.toml:7:8: port must be 1..65535 (got 70000)").
struct Refusal {
  std::vector<std::string> lines;
};

// The file a command reads: `--config` when given (made absolute), else
// zelvane.toml in the per-user configuration folder, beside the application
// folder. Nothing when no home folder can be found.
std::optional<std::filesystem::path> choose_path(const std::optional<std::string>& given);

// Reads and validates `path`. A missing file gives one line naming the path
// and how to write one.
std::expected<File, Refusal> load(const std::filesystem::path& path);

// Validates the text of a file whose name is `path` (for messages only).
std::expected<File, Refusal> parse(std::string_view text, const std::filesystem::path& path);

// "127.0.0.1:3000", "[::1]:3000", "localhost:3000".
std::string local_address(const TunnelEntry& entry);

}  // namespace zelvane_cli::config
