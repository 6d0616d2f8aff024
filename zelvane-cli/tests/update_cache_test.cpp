// The update cache's JSON form and freshness rule.
#include <gtest/gtest.h>

#include "zelvane_cli/update.hpp"

namespace update = zelvane_cli::update;
using namespace std::chrono;

// The whole string is compared, so field order, the lack of whitespace and an explicit null for an
// absent version are all part of the form being tested.
TEST(UpdateCache, EncodesCompactJsonInFieldOrder) {
  EXPECT_EQ(update::encode_cache({{1760000000, 5}, "v0.2.0"}),
            R"({"last_checked":{"secs_since_epoch":1760000000,"nanos_since_epoch":5},"latest_version":"v0.2.0"})");
  EXPECT_EQ(update::encode_cache({{7, 0}, std::nullopt}),
            R"({"last_checked":{"secs_since_epoch":7,"nanos_since_epoch":0},"latest_version":null})");
}

// A decoded cache is checked field by field and a rejected one by its error kind. The valid cases
// show what is tolerated: fields in another order, unknown fields at either level, and a missing
// latest_version, which reads the same as null.
TEST(UpdateCache, DecodesWhatItWritesAndRejectsMalformedFiles) {
  struct Case {
    const char* text;
    bool valid;
    std::uint64_t secs;
    std::uint32_t nanos;
    std::optional<std::string> latest;
  };
  // Nanoseconds of a second or more carry into the seconds: 10 s with 1500000000 ns decodes as 11
  // s and 500000000 ns. The value 4294967296 is one more than 32 bits can hold and is rejected
  // rather than wrapped to 0.
  const Case cases[] = {
      {R"({"last_checked":{"secs_since_epoch":10,"nanos_since_epoch":5},"latest_version":"v0.2.0"})", true, 10, 5,
       "v0.2.0"},
      {R"({"last_checked":{"secs_since_epoch":10,"nanos_since_epoch":5},"latest_version":null})", true, 10, 5,
       std::nullopt},
      {R"({"last_checked":{"secs_since_epoch":10,"nanos_since_epoch":5}})", true, 10, 5, std::nullopt},
      {R"({"extra":1,"last_checked":{"nanos_since_epoch":0,"secs_since_epoch":3,"x":2},"latest_version":"1.0.0"})",
       true, 3, 0, "1.0.0"},
      {R"({"last_checked":{"secs_since_epoch":10,"nanos_since_epoch":1500000000}})", true, 11, 500000000, std::nullopt},
      {"", false, 0, 0, std::nullopt},
      {"not json", false, 0, 0, std::nullopt},
      {"[]", false, 0, 0, std::nullopt},
      {R"({"latest_version":"v0.2.0"})", false, 0, 0, std::nullopt},
      {R"({"last_checked":{"secs_since_epoch":10}})", false, 0, 0, std::nullopt},
      {R"({"last_checked":{"nanos_since_epoch":10}})", false, 0, 0, std::nullopt},
      {R"({"last_checked":{"secs_since_epoch":-1,"nanos_since_epoch":0}})", false, 0, 0, std::nullopt},
      {R"({"last_checked":{"secs_since_epoch":1.5,"nanos_since_epoch":0}})", false, 0, 0, std::nullopt},
      {R"({"last_checked":{"secs_since_epoch":"10","nanos_since_epoch":0}})", false, 0, 0, std::nullopt},
      {R"({"last_checked":{"secs_since_epoch":1,"nanos_since_epoch":4294967296}})", false, 0, 0, std::nullopt},
      {R"({"last_checked":{"secs_since_epoch":1,"nanos_since_epoch":0},"latest_version":2})", false, 0, 0,
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto cache = update::decode_cache(c.text);
    // This has to be fatal, because the lines below read either the value or the error according
    // to which one is present.
    ASSERT_EQ(cache.has_value(), c.valid) << c.text;
    if (!cache) {
      EXPECT_EQ(cache.error().kind(), zelvane_cli::error::Error::Kind::Json) << c.text;
      continue;
    }
    EXPECT_EQ(cache->last_checked.secs_since_epoch, c.secs) << c.text;
    EXPECT_EQ(cache->last_checked.nanos_since_epoch, c.nanos) << c.text;
    EXPECT_EQ(cache->latest_version, c.latest) << c.text;
  }
}

TEST(UpdateCache, FreshForADayAndWhenInTheFuture) {
  // The extra 250 ms gives the clock a fractional part, so the nanosecond field takes part in the
  // comparison instead of being zero in each case.
  const auto now = system_clock::time_point(seconds(1'760'000'000)) + milliseconds(250);
  // Splits a time point into whole seconds and the remaining nanoseconds. An offset of 24 hours
  // less 1 ns gives 1759913600 s and 250000001 ns.
  auto at = [&](system_clock::duration offset) {
    const auto t = now + offset;
    const auto secs = duration_cast<seconds>(t.time_since_epoch());
    return update::Timestamp{
        static_cast<std::uint64_t>(secs.count()),
        static_cast<std::uint32_t>(duration_cast<nanoseconds>(t.time_since_epoch() - secs).count())};
  };
  struct Case {
    system_clock::duration offset;
    bool fresh;
  };
  // The limit is exclusive: one nanosecond short of 24 hours is fresh, exactly 24 hours is not. A
  // negative offset is a check in the past, a positive one a check in the future.
  const Case cases[] = {
      {-hours(3), true}, {-(hours(24) - nanoseconds(1)), true}, {-hours(24), false}, {-hours(25), false},
      {hours(1), true},  {hours(24 * 365 * 100), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update::is_fresh(at(c.offset), now), c.fresh) << duration_cast<seconds>(c.offset).count();
  }
  EXPECT_TRUE(update::is_fresh({UINT64_MAX, 999'999'999}, now));  // far future saturates instead of wrapping
  EXPECT_FALSE(update::is_fresh({0, 0}, now));
}
