// A temporary home folder with its own XDG folders, and the child environment
// that points every per-user folder into it.
#pragma once

#include <filesystem>
#include <string>

#include "test_support/process.hpp"

namespace test_support {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path work() const { return root_ / "work"; }  // a working directory without .env files
  std::filesystem::path config_dir() const;                      // $XDG_CONFIG_HOME or ~/Library/Application Support
  std::filesystem::path app_dir() const { return config_dir() / "zelvane"; }
  std::filesystem::path cache_dir() const;

  // This process's environment with HOME/XDG_* pointing here, colour off and
  // no ZELVANE_* or MIRROR_HOST inherited from the developer's shell.
  EnvMap env() const;
  // RunOptions with env() and cwd = work().
  RunOptions options() const;

  // Writes `text` to `name` (relative to work()).
  void write(const std::filesystem::path& relative, const std::string& text) const;

 private:
  std::filesystem::path root_;
};

// Reads a whole file ("" when missing).
std::string slurp(const std::filesystem::path& path);
// A fresh temporary folder path (created).
std::filesystem::path make_temp_dir(const std::string& prefix);

// A loopback address such as 127.23.5.9 on which nothing listens on `port`.
std::string free_loopback_address(unsigned short port = 8443);

}  // namespace test_support
