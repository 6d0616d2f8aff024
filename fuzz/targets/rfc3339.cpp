// Fuzzes the RFC 3339 reader. An accepted timestamp has its fraction below one
// second, names a real calendar date in its text, and written back in UTC with
// nine fraction digits reads back to the same instant.
#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "api_client/rfc3339.hpp"
#include "check.hpp"

namespace {

using namespace std::chrono;
namespace rfc3339 = api_client::rfc3339;

// `instant` as "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ", or nothing when its year has no four-digit form.
std::optional<std::string> utc_text(const rfc3339::Instant& instant) {
  const auto day = floor<days>(instant.seconds);
  const year_month_day date{day};
  const hh_mm_ss time{instant.seconds - day};
  const int year = static_cast<int>(date.year());
  if (year < 0 || year > 9999) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", year, static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), time.hours().count(), time.minutes().count(),
                     time.seconds().count(), instant.fraction.count());
}

// The calendar date at the start of `text`, when it has the "YYYY-MM-DD" shape.
bool names_real_date(const std::string& text) {
  int y = 0;
  unsigned m = 0, d = 0;
  if (text.size() < 10 || std::sscanf(text.c_str(), "%4d-%2u-%2u", &y, &m, &d) != 3) return false;
  return year_month_day{year{y}, month{m}, day{d}}.ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto instant = rfc3339::parse(text);
  if (!instant) return 0;
  FUZZ_CHECK(instant->fraction >= nanoseconds{0} && instant->fraction < seconds{1});
  FUZZ_CHECK(names_real_date(text));
  const auto written = utc_text(*instant);
  if (!written) return 0;
  const auto again = rfc3339::parse(*written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *instant);
  return 0;
}
