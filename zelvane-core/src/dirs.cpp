// Per-user folder lookup (XDG on Linux, ~/Library on macOS).
#include "zelvane_core/dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zelvane_core/env.hpp"

namespace zelvane_core::dirs {
namespace fs = std::filesystem;

// Each lookup yields an absolute path or nullopt, so a caller never gets one relative to the
// working directory. home_dir tries HOME first, then the password database entry of the real user
// id. On Linux, config_dir and cache_dir go through xdg_dir, which prefers its own variable and
// falls back to a folder under home_dir. Paths are only computed here, not created or tested for
// existence.
std::optional<fs::path> home_dir() {
  if (auto home = env::get("HOME"); home && !home->empty()) {
    fs::path p(*home);
    if (p.is_absolute()) return p;
  }
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* result = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested.
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] == '/') {
    return fs::path(result->pw_dir);
  }
  return std::nullopt;
}

namespace {
std::optional<fs::path> xdg_dir(const char* variable, const char* fallback) {
  if (auto value = env::get(variable); value && !value->empty()) {
    fs::path p(*value);
    // A relative value is ignored: XDG_CACHE_HOME=tmp still gives ~/.cache.
    if (p.is_absolute()) return p;
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback;
}
}  // namespace

std::optional<fs::path> config_dir() {
#if defined(__APPLE__)
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support";
#else
  return xdg_dir("XDG_CONFIG_HOME", ".config");
#endif
}

std::optional<fs::path> cache_dir() {
#if defined(__APPLE__)
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Caches";
#else
  return xdg_dir("XDG_CACHE_HOME", ".cache");
#endif
}

}  // namespace zelvane_core::dirs
