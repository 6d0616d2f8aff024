// Fuzzes semantic versions. The input holds up to three version texts, one a
// line. A parsed version prints back as exactly its text; the ordering is a
// strict total order (reflexive equality only for equal texts, antisymmetric,
// transitive); a compatible bump always goes to a higher version.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "zelvane_core/semver.hpp"

namespace {

using zelvane_core::semver::Version;

std::vector<std::string_view> lines(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < limit) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) break;
    out.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  out.push_back(text);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<Version> versions;
  for (const auto line : lines(text, 3)) {
    const auto stripped = zelvane_core::semver::strip_v_prefix(line);
    FUZZ_CHECK(!stripped.starts_with('v') && line.ends_with(stripped));
    auto version = Version::parse(stripped);
    if (!version) continue;
    FUZZ_CHECK(version->to_string() == stripped);
    versions.push_back(std::move(*version));
  }
  for (const auto& a : versions) {
    for (const auto& b : versions) {
      const auto ab = compare(a, b);
      FUZZ_CHECK((ab == 0) == (a.to_string() == b.to_string()));
      FUZZ_CHECK(compare(b, a) == (0 <=> ab));
      if (is_compatible_bump(a, b)) FUZZ_CHECK(ab < 0);
      for (const auto& c : versions) {
        if (ab <= 0 && compare(b, c) <= 0) FUZZ_CHECK(compare(a, c) <= 0);
      }
    }
  }
  return 0;
}
