// The `update` command: configures the self-update facility for this program's
// release repository, runs it, and reports the outcome.
#include <fmt/format.h>

#include <cstdio>
#include <iostream>

#include "update/self_update.hpp"
#include "zelvane_cli/update.hpp"
#include "zelvane_core/async.hpp"
#include "zelvane_core/term.hpp"

namespace zelvane_cli::update {
namespace {
// Runs one update from the terminal and turns its outcome into a printed line or the program's own
// error type. run_update fills a SelfUpdateConfig, builds the updater from it and runs it with
// answers from standard input; the error text tells whether configuration or the update itself
// failed.
constexpr const char* k_release_owner = "korvath-tech";
constexpr const char* k_release_repo = "zelvane-releases";
constexpr const char* k_bin_name = "zelvane";
}  // namespace

std::expected<void, error::Error> run_update() {
  std::fputs("Checking for updates...\n", stdout);
  std::fflush(stdout);
  SelfUpdateConfig config;
  config.repo_owner = k_release_owner;
  config.repo_name = k_release_repo;
  config.bin_name = k_bin_name;
  config.show_download_progress = true;
  config.current_version = k_current_version;
  // Target, install path and API base stay unset in the config, so build supplies their defaults.
  auto updater = SelfUpdate::build(std::move(config));
  if (!updater) return std::unexpected(error::Error::other("update config failed: " + updater.error().display()));
  auto status = updater->update(std::cin);
  if (!status) return std::unexpected(error::Error::other("update failed: " + status.error().display()));
  if (status->kind == UpdateStatus::Kind::up_to_date) {
    std::fputs("Already at the latest version.\n", stdout);
  } else {
    // The new version comes from the server's tag, so its control characters are made visible
    // before printing.
    std::fputs(
        fmt::format("Update successful! New version: {}\n", zelvane_core::term::visible(status->version)).c_str(),
        stdout);
  }
  std::fflush(stdout);
  return {};
}

boost::asio::awaitable<std::expected<void, error::Error>> update_command() {
  // run_update blocks on the network and on the user's answer, so it is handed to run_blocking
  // instead of being called in the coroutine.
  co_return co_await zelvane_core::async::run_blocking(&run_update);
}

}  // namespace zelvane_cli::update
