// The config check command and the shared load-and-report step.
#include "zelvane_cli/commands/config_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "zelvane_cli/commands/tunnel_limits.hpp"
#include "zelvane_core/term.hpp"

namespace zelvane_cli::commands::config_check {
using error::Error;

// Reads the tunnel file and either hands it on or fails with an Exit error of status 1 whose
// explanation is already on stderr, so callers pass that error up without printing again. The
// check then tests the limits from the environment. Only when both steps pass is the list of
// tunnels written to stdout, so a failed check leaves stdout empty.
std::expected<config::File, Error> load_or_report(const std::optional<std::string>& given) {
  const auto path = config::choose_path(given);
  if (!path) {
    std::fputs("Could not locate config directory\n", stderr);
    return std::unexpected(Error::exit(1));
  }
  auto file = config::load(*path);
  if (!file) {
    for (const auto& line : file.error().lines) fmt::print(stderr, "{}\n", line);
    return std::unexpected(Error::exit(1));
  }
  return std::move(*file);
}

std::string describe(const config::File& file) {
  std::size_t width = 0;
  // Measured on the visible form because that is the text printed: `api` and `admin` give width 5,
  // so `api` is padded by two spaces before the gap.
  for (const auto& tunnel : file.tunnels) width = std::max(width, zelvane_core::term::visible(tunnel.name).size());
  std::string text;
  for (const auto& tunnel : file.tunnels) {
    text += fmt::format("{:<{}}  {} -> {}\n", zelvane_core::term::visible(tunnel.name), width, tunnel.domain.text(),
                        config::local_address(tunnel));
  }
  return text;
}

std::expected<void, Error> config_check_command(const std::optional<std::string>& config) {
  auto file = load_or_report(config);
  if (!file) return std::unexpected(std::move(file.error()));
  // `up` takes the variable's limits beside the file's: a fault there would stop it too.
  if (auto limits = tunnel::limits_from_environment(); !limits) {
    fmt::print(stderr, "{}\n", limits.error());
    return std::unexpected(Error::exit(1));
  }
  std::fputs(describe(*file).c_str(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace zelvane_cli::commands::config_check
