// RFC 3339 parsing: offsets, fractions and the texts that must be refused.
#include <gtest/gtest.h>

#include "api_client/rfc3339.hpp"

namespace {
using api_client::rfc3339::parse;

TEST(Rfc3339, InstantsOfValidTexts) {
  struct Case {
    const char* text;
    // Whole instant in nanoseconds, split below into seconds and fraction. The split relies on
    // values that are not negative, as % would otherwise give a negative remainder.
    long long unix_ns;
  };
  // Offsets are subtracted: 12:30 at +02:30 is 10:00 UTC, and 23:00 on the 4th at -11:00 is 10:00
  // on the 5th. Thirteen fraction digits still yield 123456789 ns, and second 60 becomes the first
  // second of 2017.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-03-05T10:00:00Z", 1772704800LL * 1'000'000'000},
      {"2026-03-05t10:00:00z", 1772704800LL * 1'000'000'000},
      {"2026-03-05 10:00:00Z", 1772704800LL * 1'000'000'000},
      {"2026-03-05T12:30:00+02:30", 1772704800LL * 1'000'000'000},
      {"2026-03-04T23:00:00-11:00", 1772704800LL * 1'000'000'000},
      {"2026-03-05T10:00:00.5Z", 1772704800LL * 1'000'000'000 + 500'000'000},
      {"2026-03-05T10:00:00.123456789Z", 1772704800LL * 1'000'000'000 + 123'456'789},
      {"2026-03-05T10:00:00.1234567891234Z", 1772704800LL * 1'000'000'000 + 123'456'789},
      {"2024-02-29T00:00:00Z", 1709164800LL * 1'000'000'000},
      {"2016-12-31T23:59:60Z", 1483228800LL * 1'000'000'000},
  };
  for (const auto& c : cases) {
    const auto instant = parse(c.text);
    ASSERT_TRUE(instant.has_value()) << c.text;
    EXPECT_EQ(instant->seconds.time_since_epoch().count(), c.unix_ns / 1'000'000'000) << c.text;
    EXPECT_EQ(instant->fraction.count(), c.unix_ns % 1'000'000'000) << c.text;
  }
}

TEST(Rfc3339, ComparesAsInstantsAcrossOffsetsAndFarYears) {
  EXPECT_EQ(parse("2026-03-05T12:00:00+02:00"), parse("2026-03-05T10:00:00Z"));
  // 1 ns against 10 ns: leading zeros count, so the digits cannot be read as a plain integer.
  EXPECT_LT(parse("2026-03-05T10:00:00.000000001Z"), parse("2026-03-05T10:00:00.00000001Z"));
  // Both years lie beyond 2262, where a signed 64-bit count of nanoseconds since 1970 ends, so
  // seconds and fraction must stay separate.
  EXPECT_LT(parse("2999-12-31T23:59:59.5+14:00"), parse("9999-12-31T23:59:59Z"));
  EXPECT_GT(*parse("2999-01-01T00:00:00Z"), api_client::rfc3339::Instant::from(std::chrono::system_clock::now()));
  // Instants before 1970 have negative seconds and must still sort first.
  EXPECT_LT(*parse("0001-01-01T00:00:00Z"), *parse("1970-01-01T00:00:00Z"));
}

TEST(Rfc3339, RefusesTextsThatAreNotTimestamps) {
  // Several entries sit just past an accepted value: second 61 is refused though 60 parses, and 29
  // February fails in 2025 but not in 2024.
  const char* cases[] = {
      "",
      "1772704800",
      "2026-03-05",
      "2026-03-05T10:00:00",        // no offset
      "2026-03-05T10:00Z",          // no seconds
      "2026-03-05T10:00:00.Z",      // empty fraction
      "2026-03-05T10:00:00+0200",   // offset without colon
      "2026-03-05T10:00:00+24:00",  // offset hour out of range
      "2026-13-05T10:00:00Z",       // month
      "2025-02-29T10:00:00Z",       // not a leap year
      "2026-03-05T24:00:00Z",       // hour
      "2026-03-05T10:60:00Z",       // minute
      "2026-03-05T10:00:61Z",       // second
      "2026-03-05X10:00:00Z",       // separator
      "2026-03-05T10:00:00Z ",      // trailing text
      " 2026-03-05T10:00:00Z",      // leading text
      "26-03-05T10:00:00Z",
  };
  for (const char* text : cases) EXPECT_FALSE(parse(text).has_value()) << text;
}

}  // namespace
