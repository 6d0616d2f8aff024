// A temporary home for in-process tests: this process's per-user folders and
// the variables the account code reads point into it until the test ends.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "test_support/temp_home.hpp"

namespace test_support {

// HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME point into a TempHome, BROWSER is
// "false" and ZELVANE_API_URL is unset; the previous values come back in the
// destructor.
class ScopedHome {
 public:
  ScopedHome();
  ~ScopedHome();
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

  const TempHome& temp() const { return home_; }
  std::filesystem::path app_dir() const { return home_.app_dir(); }
  // Sets a variable for the rest of the test (restored afterwards); nullopt unsets it.
  void set_env(const std::string& name, const std::optional<std::string>& value);
  // Writes credentials.json (creating the application folder).
  void write_credentials(const std::string& text) const;

 private:
  TempHome home_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Writes an executable /bin/sh script `name` into `dir` and returns its path.
std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body);

}  // namespace test_support
