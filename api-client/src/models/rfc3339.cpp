// A strict reader of RFC 3339 date-time texts (section 5.6 of the RFC).
#include "api_client/rfc3339.hpp"

#include <cstddef>
#include <cstdint>

namespace api_client::rfc3339 {
namespace {
using namespace std::chrono;

// Reads exactly `count` decimal digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
  // Turns a date-time text into a UTC instant made of whole seconds and a nanosecond fraction, or
  // nothing when any part breaks the format. parse reads the fixed-width front part through
  // digits, then walks the optional fraction and the mandatory offset with a moving position.
  // Instant::from splits a system clock time into the same two parts, so both sources can be
  // compared.
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<Instant> parse(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS is 19 characters, then fraction and offset.
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The seconds were read from positions 17 and 18, so the text has at least 19 characters and
  // these indexes are in range.
  if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  std::size_t pos = 19;
  nanoseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // The first digit is worth 100,000,000 ns, so ".25" adds 200,000,000 and 50,000,000. After
    // nine digits the scale is 0 and further digits are accepted but add nothing.
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      fraction += nanoseconds((text[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= text.size()) return std::nullopt;

  minutes offset{0};
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const auto offset_hour = digits(text, pos + 1, 2);
    const auto offset_minute = digits(text, pos + 4, 2);
    // The separator is looked at only after both digit pairs were found, which proves that pos + 3
    // lies inside the text.
    if (!offset_hour || !offset_minute || text[pos + 3] != ':' || *offset_hour > 23 || *offset_minute > 59) {
      return std::nullopt;
    }
    offset = hours(*offset_hour) + minutes(*offset_minute);
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  // A leap second (":60") denotes the instant one second after ":59".
  const auto local = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second);
  // The offset is subtracted to reach UTC: 12:00:00+02:00 becomes 10:00:00, and 12:00:00-02:00
  // becomes 14:00:00.
  return Instant{local - offset, fraction};
}

Instant Instant::from(system_clock::time_point time) {
  // Rounding down keeps the fraction non-negative before the epoch as well: -0.25 s becomes -1 s
  // and 750,000,000 ns.
  const auto whole = std::chrono::floor<std::chrono::seconds>(time);
  return Instant{whole, std::chrono::duration_cast<std::chrono::nanoseconds>(time - whole)};
}

}  // namespace api_client::rfc3339
