// Semantic versions (Semantic Versioning 2.0.0): parsing, precedence, and the
// build-metadata tie-break used when deciding whether a release is newer.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane_core::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, empty when none
  std::vector<std::string> build;  // build-metadata identifiers, empty when none

  // Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" strictly; nothing when invalid.
  static std::optional<Version> parse(std::string_view text);
  // The normalised text form, e.g. "1.2.0-rc.1+build.5".
  std::string to_string() const;
};

// Precedence: major, minor, patch, then pre-release (none ranks above any).
// Equal versions are then ordered by build metadata: any ranks above none,
// two are compared identifier by identifier like pre-release identifiers.
std::strong_ordering compare(const Version& a, const Version& b);
inline bool operator==(const Version& a, const Version& b) {
  return compare(a, b) == 0;
}
inline std::strong_ordering operator<=>(const Version& a, const Version& b) {
  return compare(a, b);
}

// `text` without its leading lowercase "v" characters ("vv1.2.0" -> "1.2.0").
std::string_view strip_v_prefix(std::string_view text);

// True when moving from `current` to `next` keeps compatibility: with a major
// above 0 the same major and a higher minor, or the same minor and a higher
// patch; with major 0 on both sides the same minor and a higher patch.
bool is_compatible_bump(const Version& current, const Version& next);

}  // namespace zelvane_core::semver
