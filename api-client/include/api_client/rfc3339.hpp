// RFC 3339 timestamps: "2026-03-05T10:00:00Z", "2026-03-05T12:00:00.5+02:00".
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace api_client::rfc3339 {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The instant `text` denotes: a full date, "T" (or "t" or a space), a full
// time with optional fractional seconds, and "Z" or a numeric offset.
// Nothing when the text is not such a timestamp or names an impossible date.
std::optional<Instant> parse(std::string_view text);

}  // namespace api_client::rfc3339
