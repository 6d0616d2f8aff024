// The build's release target and the choice of the release asset for it.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/release.hpp"

namespace zelvane_cli::update {

// What identifies this build's assets in a release.
struct Target {
  std::string triple;    // e.g. "x86_64-apple-darwin", "x86_64-unknown-linux-gnu"
  std::string platform;  // the platform's short name: "macos" or "linux"
  std::string arch;      // "x86_64" or "aarch64"
};

// The target this executable was built for; none on a platform without releases.
std::optional<Target> build_target();

// Parts of the names of the other programs a release carries: the substring
// fallback below never takes an asset whose name contains one.
inline constexpr std::string_view k_other_programs[] = {"devserver"};

// The asset named exactly "<bin_name>-<triple>"; else the first asset whose
// name contains the target triple, or both the platform's short name and the
// architecture, and no other program's name.
std::optional<ReleaseAsset> choose_asset(const std::vector<ReleaseAsset>& assets, const Target& target,
                                         std::string_view bin_name = "zelvane");

// The archive extension of a file name ("zip", "tar", "tgz", "tar.gz"), if any.
std::optional<std::string> archive_extension(std::string_view file_name);

}  // namespace zelvane_cli::update
