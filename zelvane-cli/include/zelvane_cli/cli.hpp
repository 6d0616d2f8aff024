// The command line of zelvane: five subcommands and the arguments of mirror.
#pragma once

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zelvane_core/version.hpp"

namespace zelvane_cli::cli {

inline constexpr const char* k_version = zelvane_core::version::k_version;

struct Login {};
struct Logout {};
struct Status {
  bool json = false;  // --json: one JSON object for scripts
};
struct Update {};
struct Mirror {
  std::optional<std::uint16_t> port;
  std::optional<std::string> host;
  std::optional<std::string> domain;
  std::optional<std::string> proxy;       // --proxy: a proxy URL, or empty for none
  bool reconnect = false;                 // --reconnect: come back after the tunnel ends or fails
  bool plain = false;                     // --plain: no live status line
  std::optional<std::string> metrics;     // --metrics ADDR:PORT: the admin address
  std::optional<std::string> access_log;  // --access-log FILE ("-": standard output)
  std::optional<std::chrono::milliseconds> metrics_idle_timeout;  // the admin address's idle limit
};
using CliCommand = std::variant<Login, Logout, Status, Update, Mirror>;

// The parsed command line: exactly one subcommand.
struct Cli {
  CliCommand command;
};

// The parser's outcome: a command to run, or an exit status after the parser
// printed help, the version or an error.
using ParseOutcome = std::variant<Cli, int>;

// Parses the process arguments. Help and version go to standard output
// (status 0); errors, with the usage, to standard error (status 2); no
// arguments at all print the help to standard error (status 2).
ParseOutcome parse(const std::vector<std::string>& args);

// The command definition itself, for help and shell completion generation.
struct Definition {
  std::unique_ptr<CLI::App> app;
  CLI::App* mirror = nullptr;
  CLI::App* help = nullptr;
};
Definition make_definition();

}  // namespace zelvane_cli::cli
