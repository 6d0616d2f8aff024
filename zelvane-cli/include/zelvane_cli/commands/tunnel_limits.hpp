// The tunnel's limits as a user sets them: the client's deadlines, keepalive
// and bounds and the supervisor's backoff and re-issuance figures, by key, from
// ZELVANE_TUNNEL_LIMITS ("connect=2s,max_open=20000") or the [limits] table of
// zelvane.toml. Unset keys keep the built-in defaults.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dravik_lib/options.hpp"
#include "zelvane_cli/commands/reconnect.hpp"

namespace zelvane_cli::commands::tunnel {

inline constexpr const char* k_limits_variable = "ZELVANE_TUNNEL_LIMITS";

// What a key's value is.
enum class LimitKind {
  duration,       // a whole number with ms, s, m or h ("500ms", "2s")
  whole_seconds,  // a duration of whole seconds (the kernel's keepalive figures)
  count,          // a whole number
};

// One key: its name, kind and accepted range (milliseconds for durations).
struct LimitKey {
  std::string_view name;
  LimitKind kind;
  std::int64_t min;
  std::int64_t max;
};

// Every key, in the order the documentation lists them.
std::span<const LimitKey> limit_keys();
// The key named `name`, or nothing.
const LimitKey* find_limit_key(std::string_view name);
// "connect, handshake, ...": for the message that refuses an unknown key.
std::string limit_key_names();

// The figure of `key` written as `text` ("2s", "20000"), in milliseconds for
// durations; or why it is refused ("connect: '2x' is not a duration: ...").
std::expected<std::int64_t, std::string> parse_limit(const LimitKey& key, std::string_view text);
// A count given as a number (a TOML integer): in range, or why not.
std::expected<std::int64_t, std::string> check_limit(const LimitKey& key, std::int64_t value);

// The figures that were set, by key name.
struct Limits {
  std::map<std::string, std::int64_t, std::less<>> values;

  // Adds the figures of `under` whose keys are not set here.
  void fill_from(const Limits& under);
  // Writes every set figure into the client's options and the supervisor's limits.
  void apply(dravik_lib::client::Options& options, mirror::ReconnectLimits& reconnect) const;
  bool operator==(const Limits&) const = default;
};

// Parses the variable's text: "key=value" items separated by commas; empty
// text sets nothing. The error is the whole line to print, naming the
// variable and the key.
std::expected<Limits, std::string> parse_limits(std::string_view text);

// ZELVANE_TUNNEL_LIMITS as the user's environment has it (a .env file never
// sets it); nothing set when it is unset.
std::expected<Limits, std::string> limits_from_environment();

}  // namespace zelvane_cli::commands::tunnel
