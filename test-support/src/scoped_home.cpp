// The in-process temporary home (see scoped_home.hpp).
#include "test_support/scoped_home.hpp"

#include <fstream>

#include "zelvane_core/env.hpp"

namespace test_support {
namespace env = zelvane_core::env;

// Points the environment of the current process at a temporary home and puts the old values back
// on destruction. Changes go through set_env(), which records the earlier value in saved_ for the
// destructor to restore.
ScopedHome::ScopedHome() {
  set_env("HOME", home_.home().string());
  set_env("XDG_CONFIG_HOME", home_.config_dir().string());
  set_env("XDG_CACHE_HOME", home_.cache_dir().string());
  set_env("BROWSER", "false");
  set_env("ZELVANE_API_URL", std::nullopt);
}

// An empty saved value means the variable did not exist before, so it is unset rather than set to
// "".
ScopedHome::~ScopedHome() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      env::set(name, *value);
    } else {
      env::unset(name);
    }
  }
}

void ScopedHome::set_env(const std::string& name, const std::optional<std::string>& value) {
  // Only the first change is recorded: going from 1 to 2 to 3 still restores 1.
  if (!saved_.contains(name)) saved_[name] = env::get(name);
  if (value) {
    env::set(name, *value);
  } else {
    env::unset(name);
  }
}

void ScopedHome::write_credentials(const std::string& text) const {
  std::filesystem::create_directories(app_dir());
  std::ofstream(app_dir() / "credentials.json", std::ios::binary) << text;
}

std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
  const auto path = dir / name;
  // The temporary stream closes at the end of this statement; Linux refuses to execute a file that
  // is still open for writing.
  std::ofstream(path, std::ios::binary) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

}  // namespace test_support
