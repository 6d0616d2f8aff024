// Writing and removing the systemd user unit of `zelvane up`.
#include "zelvane_cli/commands/service.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <system_error>

#include "zelvane_cli/built_in_env.hpp"
#include "zelvane_cli/commands/config_check.hpp"
#include "zelvane_core/dirs.hpp"
#include "zelvane_core/env.hpp"
#include "zelvane_core/files.hpp"
#include "zelvane_core/term.hpp"

namespace zelvane_cli::commands::service {
namespace fs = std::filesystem;
using error::Error;

namespace {

constexpr const char* k_unit_name = "zelvane.service";
// How long systemd waits for the drain beyond drain_timeout before it kills.
constexpr std::chrono::seconds k_stop_margin{15};

// Service endpoints and diagnostics: the values the program ran with (built
// in, exported or from .env files), written when they differ from the built-in.
const char* const k_program_names[] = {"ZELVANE_API_URL", "ZELVANE_FE_URL",  "ZELVANE_CLI_DEVICE",
                                       "MIRROR_HOST",     "ZELVANE_CA_FILE", "ZELVANE_LOG"};
// Proxy, folder and tunnel-limit variables: only as the user's shell
// exported them (the tunnel reads them that way too).
const char* const k_exported_names[] = {
    "https_proxy", "HTTPS_PROXY",     "http_proxy",     "HTTP_PROXY",           "all_proxy", "ALL_PROXY", "no_proxy",
    "NO_PROXY",    "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "ZELVANE_TUNNEL_LIMITS"};

std::map<std::string, std::string> built_in_values() {
  std::map<std::string, std::string> values;
  const std::string& text = zelvane::built_in_env_text();
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    if (const auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    start = end + 1;
  }
  return values;
}

// The environment the service gets, in the order of the names above.
std::vector<std::pair<std::string, std::string>> service_environment() {
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto defaults = built_in_values();
  for (const char* name : k_program_names) {
    const auto value = zelvane_core::env::get(name);
    if (!value) continue;
    const auto built_in = defaults.find(name);
    if (built_in != defaults.end() && built_in->second == *value && !zelvane_core::env::inherited(name)) continue;
    pairs.emplace_back(name, *value);
  }
  for (const char* name : k_exported_names) {
    if (const auto value = zelvane_core::env::inherited(name)) pairs.emplace_back(name, *value);
  }
  return pairs;
}

// One word of a unit line in double quotes: `\` and `"` escaped, `%` doubled
// (specifiers), and for command lines `$` doubled (variable expansion).
std::expected<std::string, std::string> quoted(std::string_view text, bool command) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      return std::unexpected(fmt::format("{} holds a control character, which a unit file cannot carry",
                                         zelvane_core::term::visible(text)));
    }
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$' && command) out += '$';
    out += c;
  }
  return out + "\"";
}

std::string user_name() {
  if (const passwd* entry = ::getpwuid(::getuid())) return entry->pw_name;
  return "$USER";
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

}  // namespace

const std::vector<std::string>& environment_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all(std::begin(k_program_names), std::end(k_program_names));
    all.insert(all.end(), std::begin(k_exported_names), std::end(k_exported_names));
    return all;
  }();
  return names;
}

std::expected<std::string, std::string> unit_text(const fs::path& executable, const fs::path& config,
                                                  const std::vector<std::pair<std::string, std::string>>& environment,
                                                  std::chrono::seconds drain_timeout) {
  auto program = quoted(executable.string(), true);
  if (!program) return std::unexpected(program.error());
  auto file = quoted(config.string(), true);
  if (!file) return std::unexpected(file.error());
  std::string env_lines;
  for (const auto& [name, value] : environment) {
    auto assignment = quoted(name + "=" + value, false);
    if (!assignment) return std::unexpected(name + ": " + assignment.error());
    env_lines += "Environment=" + *assignment + "\n";
  }
  return fmt::format(
      "# Written by `zelvane service install`; `zelvane service uninstall` removes it.\n"
      "[Unit]\n"
      "Description=zelvane tunnels (zelvane up)\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart={} up --plain --config {}\n"
      "ExecReload=/bin/kill -HUP $MAINPID\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "TimeoutStopSec={}\n"
      "WatchdogSec=60\n"
      "{}"
      "# Hardening that needs no privileges of a user manager.\n"
      "NoNewPrivileges=yes\n"
      "LockPersonality=yes\n"
      "MemoryDenyWriteExecute=yes\n"
      "RestrictRealtime=yes\n"
      "RestrictSUIDSGID=yes\n"
      "RestrictNamespaces=yes\n"
      "SystemCallArchitectures=native\n"
      "UMask=0077\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      *program, *file, (drain_timeout + k_stop_margin).count(), env_lines);
}

std::optional<fs::path> unit_path() {
  auto folder = zelvane_core::dirs::config_dir();
  if (!folder) return std::nullopt;
  return *folder / "systemd" / "user" / k_unit_name;
}

std::expected<void, Error> install_command(const std::optional<std::string>& config, bool force) {
#if defined(__APPLE__)
  std::fputs("zelvane service install writes a systemd unit; there is no systemd on macOS\n", stderr);
  return std::unexpected(Error::exit(1));
#endif
  auto file = config_check::load_or_report(config);
  if (!file) return std::unexpected(std::move(file.error()));
  const auto target = unit_path();
  const auto executable = executable_path();
  if (!target || !executable) {
    std::fputs("Could not locate config directory\n", stderr);
    return std::unexpected(Error::exit(1));
  }
  std::error_code ec;
  if (!force && fs::symlink_status(*target, ec).type() != fs::file_type::not_found) {
    fmt::print(stderr, "A unit exists at {}: run `zelvane service install --force` to replace it\n",
               zelvane_core::term::visible(target->string()));
    return std::unexpected(Error::exit(1));
  }
  auto text = unit_text(*executable, file->path, service_environment(),
                        file->drain_timeout.value_or(config::k_default_drain_timeout));
  if (!text) {
    fmt::print(stderr, "Cannot write the unit: {}\n", text.error());
    return std::unexpected(Error::exit(1));
  }
  fs::create_directories(target->parent_path(), ec);
  // Owner-only: proxy variables may carry a password.
  if (auto written = zelvane_core::files::write_file_atomic(*target, *text, 0600); !written) {
    fmt::print(stderr, "Failed to write {}: {}\n", zelvane_core::term::visible(target->string()),
               written.error().text());
    return std::unexpected(Error::exit(1));
  }
  fmt::print(stdout,
             "Wrote {}\n"
             "The service reads {}\n"
             "Start it now and at every login:\n"
             "  systemctl --user daemon-reload\n"
             "  systemctl --user enable --now zelvane\n"
             "Keep it running without a login session and start it at boot:\n"
             "  loginctl enable-linger {}\n",
             zelvane_core::term::visible(target->string()), zelvane_core::term::visible(file->path.string()),
             user_name());
  return {};
}

std::expected<void, Error> uninstall_command() {
  const auto target = unit_path();
  if (!target) {
    std::fputs("Could not locate config directory\n", stderr);
    return std::unexpected(Error::exit(1));
  }
  std::error_code ec;
  if (fs::symlink_status(*target, ec).type() == fs::file_type::not_found) {
    fmt::print(stdout, "No unit at {}: nothing to remove\n", zelvane_core::term::visible(target->string()));
    return {};
  }
  fs::remove(*target, ec);
  if (ec) {
    fmt::print(stderr, "Failed to remove {}: {}\n", zelvane_core::term::visible(target->string()), ec.message());
    return std::unexpected(Error::exit(1));
  }
  // The link `systemctl --user enable` made would point at nothing now.
  fs::remove(target->parent_path() / "default.target.wants" / k_unit_name, ec);
  fmt::print(stdout,
             "Removed {}\n"
             "If it is running, stop it and let systemd forget it:\n"
             "  systemctl --user stop zelvane\n"
             "  systemctl --user daemon-reload\n",
             zelvane_core::term::visible(target->string()));
  return {};
}

}  // namespace zelvane_cli::commands::service
