// The self-update facility: finds the latest release of a repository, asks,
// downloads the asset for this build's target and replaces the executable,
// telling the user each step on standard output.
#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>

#include "update/target.hpp"
#include "update/update_error.hpp"

namespace zelvane_cli::update {

// What the facility is told; unset settings take their defaults at build().
struct SelfUpdateConfig {
  std::string repo_owner;
  std::string repo_name;
  std::string bin_name;
  bool show_download_progress = false;
  std::string current_version;
  std::optional<Target> target;                           // default: build_target()
  std::optional<std::filesystem::path> bin_install_path;  // default: the running executable
  std::optional<std::string> api_base;                    // default: github_api_base()
};

// How a run ended when it did not fail.
struct UpdateStatus {
  enum class Kind { up_to_date, updated };
  Kind kind;
  std::string version;  // the running version, or the installed one
};

class SelfUpdate {
 public:
  // Checks the configuration and fills in the defaults.
  static std::expected<SelfUpdate, UpdateError> build(SelfUpdateConfig config);
  // Runs the update, reading the confirmation from `answers`.
  std::expected<UpdateStatus, UpdateError> update(std::istream& answers, std::FILE* out = stdout,
                                                  std::FILE* progress = stderr) const;

 private:
  explicit SelfUpdate(SelfUpdateConfig config) : config_(std::move(config)) {}
  SelfUpdateConfig config_;
};

}  // namespace zelvane_cli::update
