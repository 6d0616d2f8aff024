// The command line of zelvane: its subcommands and their arguments.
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
  std::uint32_t pool = 0;  // --pool: warm connections kept open ahead of visitors (0-16)
};
// `zelvane config check [-c FILE]`.
struct ConfigCheck {
  std::optional<std::string> config;  // -c/--config
};
// `zelvane up [-c FILE] [--plain] [--drain-timeout SECS] [NAME...]`.
struct Up {
  std::optional<std::string> config;
  std::optional<std::string> host;
  std::optional<std::string> proxy;
  std::optional<std::uint32_t> drain_timeout;  // seconds
  bool plain = false;
  std::vector<std::string> names;                                 // empty: every tunnel of the file
  std::optional<std::string> metrics;                             // --metrics ADDR:PORT
  std::optional<std::string> access_log;                          // --access-log FILE
  std::optional<std::chrono::milliseconds> metrics_idle_timeout;  // the admin address's idle limit
};
// `zelvane service install [-c FILE] [--force]`.
struct ServiceInstall {
  std::optional<std::string> config;
  bool force = false;
};
// `zelvane service uninstall`.
struct ServiceUninstall {};
using CliCommand =
    std::variant<Login, Logout, Status, Update, Mirror, ConfigCheck, Up, ServiceInstall, ServiceUninstall>;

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
  CLI::App* config = nullptr;
  CLI::App* config_check = nullptr;
  CLI::App* up = nullptr;
  CLI::App* service = nullptr;
  CLI::App* service_install = nullptr;
  CLI::App* service_uninstall = nullptr;
  CLI::App* help = nullptr;
};
Definition make_definition();

}  // namespace zelvane_cli::cli
