// Semantic versions: what parses, precedence with the build-metadata
// tie-break, the "v" prefix rule and compatible bumps.
#include <gtest/gtest.h>

#include "zelvane_core/semver.hpp"

using zelvane_core::semver::Version;
namespace semver = zelvane_core::semver;

// Round-trip check: each valid text must print back exactly as it was written, so in those rows
// normalised repeats text. Rejected rows leave it empty and it is not read.
TEST(Semver, ParsesOnlyWellFormedVersions) {
  struct Case {
    const char* text;
    bool valid;
    const char* normalised;
  };
  // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value, and must parse; the last
  // row is one higher and must be rejected instead of wrapping to 0.
  const Case cases[] = {
      {"0.1.0", true, "0.1.0"},
      {"10.20.30", true, "10.20.30"},
      {"1.0.0-alpha.1", true, "1.0.0-alpha.1"},
      {"1.0.0-0.3.7", true, "1.0.0-0.3.7"},
      {"1.0.0-x-y-z.--", true, "1.0.0-x-y-z.--"},
      {"1.0.0+20130313144700", true, "1.0.0+20130313144700"},
      {"1.0.0-beta+exp.sha.5114f85", true, "1.0.0-beta+exp.sha.5114f85"},
      {"1.0.0+001", true, "1.0.0+001"},  // leading zeros are allowed in build metadata
      {"18446744073709551615.0.0", true, "18446744073709551615.0.0"},
      {"", false, ""},
      {"1", false, ""},
      {"1.2", false, ""},
      {"1.2.3.4", false, ""},
      {"01.2.3", false, ""},
      {"1.02.3", false, ""},
      {"1.2.03", false, ""},
      {"v1.2.3", false, ""},
      {"1.2.3-", false, ""},
      {"1.2.3+", false, ""},
      {"1.2.3-01", false, ""},  // numeric pre-release identifiers have no leading zeros
      {"1.2.3-a..b", false, ""},
      {"1.2.3-a_b", false, ""},
      {"1.2.3 ", false, ""},
      {"-1.2.3", false, ""},
      {"18446744073709551616.0.0", false, ""},
  };
  for (const auto& c : cases) {
    const auto v = Version::parse(c.text);
    EXPECT_EQ(v.has_value(), c.valid) << c.text;
    // An empty result must not be dereferenced. A wrong verdict is already reported by the
    // non-fatal check above, so the loop goes on to the next row.
    if (v && c.valid) {
      EXPECT_EQ(v->to_string(), c.normalised);
    }
  }
}

TEST(Semver, OrdersByPrecedenceThenBuildMetadata) {
  // Each version is strictly lower than the next one.
  const char* ascending[] = {
      "0.0.9",      "0.1.0-alpha", "0.1.0-alpha.1", "0.1.0-alpha.beta", "0.1.0-beta", "0.1.0-beta.2", "0.1.0-beta.11",
      "0.1.0-rc.1", "0.1.0",       "0.1.0+build1",  "0.1.0+build2",     "0.1.1-rc.1", "0.1.1",        "0.2.0",
      "0.10.0",     "1.0.0",       "2.0.0",         "10.0.0",
  };
  const auto n = std::size(ascending);
  // Position in the list is the expected rank, and all pairs are compared in both directions,
  // including each entry with itself. For i = 5 and j = 6, beta.2 must be less than beta.11, which
  // holds only if numeric identifiers compare as numbers. A new entry must go in at its sorted
  // place.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      // Entries must be well formed, since the parse result is dereferenced directly.
      const auto a = *Version::parse(ascending[i]), b = *Version::parse(ascending[j]);
      EXPECT_EQ(semver::compare(a, b), i <=> j) << ascending[i] << " vs " << ascending[j];
    }
  }
}

// The whole run of leading "v" is removed without checking what remains, so "vvv" becomes empty.
TEST(Semver, StripsOnlyLeadingLowercaseV) {
  EXPECT_EQ(semver::strip_v_prefix("v1.2.0"), "1.2.0");
  EXPECT_EQ(semver::strip_v_prefix("vv1.2.0"), "1.2.0");
  EXPECT_EQ(semver::strip_v_prefix("V1.2.0"), "V1.2.0");
  EXPECT_EQ(semver::strip_v_prefix("1.2.0v"), "1.2.0v");
  EXPECT_EQ(semver::strip_v_prefix("vvv"), "");
}

// A compatible bump is strictly higher and keeps the major number; under major 0 it must keep the
// minor too. Hence 1.2.3 to 1.3.0 passes, but 0.1.0 to 0.2.0 does not.
TEST(Semver, CompatibleBumps) {
  struct Case {
    const char* current;
    const char* next;
    bool compatible;
  };
  const Case cases[] = {
      {"0.1.0", "0.1.1", true},  {"0.1.0", "0.2.0", false}, {"0.1.0", "1.0.0", false}, {"0.1.1", "0.1.0", false},
      {"1.2.3", "1.2.4", true},  {"1.2.3", "1.3.0", true},  {"1.2.3", "2.0.0", false}, {"1.2.3", "1.2.3", false},
      {"1.2.3", "1.1.9", false}, {"1.0.0", "0.9.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(semver::is_compatible_bump(*Version::parse(c.current), *Version::parse(c.next)), c.compatible)
        << c.current << " -> " << c.next;
  }
}
