// Build targets and release asset selection.
#include "update/target.hpp"

namespace zelvane_cli::update {

std::optional<Target> build_target() {
#if defined(__APPLE__) && defined(__x86_64__)
  return Target{"x86_64-apple-darwin", "macos", "x86_64"};
#elif defined(__APPLE__) && defined(__aarch64__)
  return Target{"aarch64-apple-darwin", "macos", "aarch64"};
#elif defined(__linux__) && defined(__x86_64__)
  return Target{"x86_64-unknown-linux-gnu", "linux", "x86_64"};
#elif defined(__linux__) && defined(__aarch64__)
  return Target{"aarch64-unknown-linux-gnu", "linux", "aarch64"};
#else
  return std::nullopt;
#endif
}

std::optional<ReleaseAsset> choose_asset(const std::vector<ReleaseAsset>& assets, const Target& target,
                                         std::string_view bin_name) {
  // The asset named exactly for this program and target wins: another
  // program of the same release (say a server built for the same target)
  // also has the target in its name.
  const std::string exact = std::string(bin_name) + "-" + target.triple;
  for (const auto& asset : assets) {
    if (asset.name == exact) return asset;
  }
  const auto contains = [](const std::string& name, const std::string& part) {
    return name.find(part) != std::string::npos;
  };
  // The fallback by substring never takes another program's asset, however
  // its name also matches the target.
  const auto other_program = [&](const std::string& name) {
    return std::any_of(std::begin(k_other_programs), std::end(k_other_programs),
                       [&](std::string_view other) { return contains(name, std::string(other)); });
  };
  for (const auto& asset : assets) {
    if (other_program(asset.name)) continue;
    if (contains(asset.name, target.triple) ||
        (contains(asset.name, target.platform) && contains(asset.name, target.arch))) {
      return asset;
    }
  }
  return std::nullopt;
}

std::optional<std::string> archive_extension(std::string_view file_name) {
  for (const char* extension : {"tar.gz", "tgz", "tar", "zip"}) {
    if (file_name.ends_with(std::string(".") + extension)) return extension;
  }
  return std::nullopt;
}

}  // namespace zelvane_cli::update
