// RFC 3339 timestamps: "2026-03-05T10:00:00Z", "2026-03-05T12:00:00.5+02:00".
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace api_client::rfc3339 {

// An instant as whole seconds since the epoch plus a fraction, so that every
// four-digit year fits (nanoseconds alone would end in 2262).
struct Instant {
  std::chrono::sys_seconds seconds;
  std::chrono::nanoseconds fraction{0};  // 0 to 999'999'999

  // The instant of a system clock reading.
  static Instant from(std::chrono::system_clock::time_point time);
  auto operator<=>(const Instant&) const = default;
};

// The instant `text` denotes: a full date, "T" (or "t" or a space), a full
// time with optional fractional seconds, and "Z" or a numeric offset.
// Nothing when the text is not such a timestamp or names an impossible date.
std::optional<Instant> parse(std::string_view text);

}  // namespace api_client::rfc3339
