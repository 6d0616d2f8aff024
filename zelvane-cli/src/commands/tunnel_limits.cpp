// Reading the tunnel's limits strictly: every key known, every value in its
// unit and range, each key at most once.
#include "zelvane_cli/commands/tunnel_limits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "zelvane_core/env.hpp"
#include "zelvane_core/term.hpp"

namespace zelvane_cli::commands::tunnel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::int64_t k_second = 1000;
constexpr std::int64_t k_minute = 60 * k_second;
constexpr std::int64_t k_hour = 60 * k_minute;
constexpr std::int64_t k_day = 24 * k_hour;

// Linux takes keepalive idle and interval up to 32767 s and up to 127 probes.
constexpr std::array k_keys{
    LimitKey{"connect", LimitKind::duration, 1, k_hour},
    LimitKey{"handshake", LimitKind::duration, 1, k_hour},
    LimitKey{"reply", LimitKind::duration, 1, k_hour},
    LimitKey{"local_connect", LimitKind::duration, 1, k_hour},
    LimitKey{"keepalive_idle", LimitKind::whole_seconds, k_second, 32767 * k_second},
    LimitKey{"keepalive_interval", LimitKind::whole_seconds, k_second, 32767 * k_second},
    LimitKey{"keepalive_probes", LimitKind::count, 1, 127},
    LimitKey{"max_setups", LimitKind::count, 1, 100'000},
    LimitKey{"max_queued", LimitKind::count, 0, 1'000'000},
    LimitKey{"max_open", LimitKind::count, 1, 1'000'000},
    LimitKey{"pool_idle", LimitKind::duration, 1, k_day},
    LimitKey{"pool_retry", LimitKind::duration, 1, k_day},
    LimitKey{"backoff_base", LimitKind::duration, 1, k_hour},
    LimitKey{"backoff_cap", LimitKind::duration, 1, k_day},
    LimitKey{"stable_after", LimitKind::duration, 1, k_day},
    LimitKey{"max_issuances", LimitKind::count, 1, 1000},
    LimitKey{"issuance_window", LimitKind::duration, 1, 30 * k_day},
    LimitKey{"issuance_pause", LimitKind::duration, 0, k_minute},
    LimitKey{"expired_retry", LimitKind::duration, 0, k_minute},
};

// A duration in the largest unit that writes it whole: "90s", "1500ms", "2h".
std::string duration_text(std::int64_t ms) {
  if (ms != 0 && ms % k_hour == 0) return fmt::format("{}h", ms / k_hour);
  if (ms != 0 && ms % k_minute == 0) return fmt::format("{}m", ms / k_minute);
  if (ms % k_second == 0) return fmt::format("{}s", ms / k_second);
  return fmt::format("{}ms", ms);
}

std::string range_text(const LimitKey& key) {
  if (key.kind == LimitKind::count) return fmt::format("{}..{}", key.min, key.max);
  return fmt::format("{}..{}", duration_text(key.min), duration_text(key.max));
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string shown(std::string_view text) {
  return "'" + zelvane_core::term::visible(text) + "'";
}

// Leading decimal digits of `text` as a number (at most 12 digits).
std::optional<std::int64_t> leading_number(std::string_view text, std::size_t& used) {
  used = 0;
  while (used < text.size() && text[used] >= '0' && text[used] <= '9') ++used;
  if (used == 0 || used > 12) return std::nullopt;
  std::int64_t value = 0;
  std::from_chars(text.data(), text.data() + used, value);
  return value;
}

}  // namespace

std::span<const LimitKey> limit_keys() {
  return k_keys;
}

const LimitKey* find_limit_key(std::string_view name) {
  for (const auto& key : k_keys) {
    if (key.name == name) return &key;
  }
  return nullptr;
}

std::string limit_key_names() {
  std::string names;
  for (const auto& key : k_keys) {
    if (!names.empty()) names += ", ";
    names += key.name;
  }
  return names;
}

std::expected<std::int64_t, std::string> check_limit(const LimitKey& key, std::int64_t value) {
  if (value < key.min || value > key.max) {
    const std::string got = key.kind == LimitKind::count ? std::to_string(value) : duration_text(value);
    return std::unexpected(fmt::format("{} must be {} (got {})", key.name, range_text(key), got));
  }
  return value;
}

std::expected<std::int64_t, std::string> parse_limit(const LimitKey& key, std::string_view text) {
  std::size_t used = 0;
  const auto number = leading_number(text, used);
  if (key.kind == LimitKind::count) {
    if (!number || used != text.size()) {
      return std::unexpected(fmt::format("{}: {} is not a whole number", key.name, shown(text)));
    }
    return check_limit(key, *number);
  }
  const std::string_view unit = text.substr(used);
  std::int64_t scale = 0;
  if (unit == "ms") scale = 1;
  if (unit == "s") scale = k_second;
  if (unit == "m") scale = k_minute;
  if (unit == "h") scale = k_hour;
  if (!number || scale == 0) {
    return std::unexpected(fmt::format("{}: {} is not a duration: write a whole number with ms, s, m or h (500ms, 2s)",
                                       key.name, shown(text)));
  }
  const std::int64_t ms = *number * scale;
  if (key.kind == LimitKind::whole_seconds && ms % k_second != 0) {
    return std::unexpected(fmt::format("{}: {} is not a whole number of seconds", key.name, shown(text)));
  }
  return check_limit(key, ms);
}

void Limits::fill_from(const Limits& under) {
  for (const auto& [name, value] : under.values) values.emplace(name, value);
}

void Limits::apply(dravik_lib::client::Options& options, mirror::ReconnectLimits& reconnect) const {
  auto ms = [](std::int64_t value) { return milliseconds(value); };
  auto s = [](std::int64_t value) { return std::chrono::duration_cast<seconds>(milliseconds(value)); };
  auto size = [](std::int64_t value) { return static_cast<std::size_t>(value); };
  for (const auto& [name, value] : values) {
    if (name == "connect") options.connect_timeout = ms(value);
    if (name == "handshake") options.handshake_timeout = ms(value);
    if (name == "reply") options.reply_timeout = ms(value);
    if (name == "local_connect") options.local_connect_timeout = ms(value);
    if (name == "keepalive_idle") options.keepalive.idle = s(value);
    if (name == "keepalive_interval") options.keepalive.interval = s(value);
    if (name == "keepalive_probes") options.keepalive.probes = static_cast<int>(value);
    if (name == "max_setups") options.max_setups = size(value);
    if (name == "max_queued") options.max_queued = size(value);
    if (name == "max_open") options.max_open = size(value);
    if (name == "pool_idle") options.pool_idle = ms(value);
    if (name == "pool_retry") options.pool_retry = ms(value);
    if (name == "backoff_base") reconnect.backoff_base = ms(value);
    if (name == "backoff_cap") reconnect.backoff_cap = ms(value);
    if (name == "stable_after") reconnect.stable_after = ms(value);
    if (name == "max_issuances") reconnect.max_issuances = static_cast<int>(value);
    if (name == "issuance_window") reconnect.issuance_window = ms(value);
    if (name == "issuance_pause") reconnect.issuance_pause = ms(value);
    if (name == "expired_retry") reconnect.expired_retry = ms(value);
  }
}

std::expected<Limits, std::string> parse_limits(std::string_view text) {
  auto refuse = [](const std::string& why) {
    return std::unexpected(fmt::format("Invalid {}: {}", k_limits_variable, why));
  };
  Limits limits;
  if (trimmed(text).empty()) return limits;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view item = trimmed(text.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) return refuse("an empty item: write key=value items separated by commas");
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) {
      return refuse(fmt::format("{} has no value: write key=value items separated by commas", shown(item)));
    }
    const std::string_view name = trimmed(item.substr(0, equals));
    const LimitKey* key = find_limit_key(name);
    if (!key) return refuse(fmt::format("unknown key {} (the keys are {})", shown(name), limit_key_names()));
    auto value = parse_limit(*key, trimmed(item.substr(equals + 1)));
    if (!value) return refuse(value.error());
    if (!limits.values.emplace(std::string(name), *value).second) {
      return refuse(fmt::format("{} is given twice", key->name));
    }
  }
  return limits;
}

std::expected<Limits, std::string> limits_from_environment() {
  const auto text = zelvane_core::env::get(k_limits_variable);
  if (!text) return Limits{};
  return parse_limits(*text);
}

}  // namespace zelvane_cli::commands::tunnel
