// `zelvane mirror --reconnect`: how long to wait before the next attempt and
// what a failure means for it, decided on the tunnel error's cause.
#pragma once

#include <chrono>
#include <random>
#include <string>

#include "dravik_lib/error.hpp"

namespace zelvane_cli::commands::mirror {

// Exponential backoff with full jitter: a uniform delay between 0 and
// min(30 s, 0.5 s * 2^failures), so clients that lost the same server do not
// all come back at the same instant.
inline constexpr std::chrono::milliseconds k_backoff_base{500};
inline constexpr std::chrono::milliseconds k_backoff_cap{30'000};
std::chrono::milliseconds backoff_delay(int failures, std::mt19937_64& random);

// What to do after a failed connection attempt.
enum class Verdict {
  retry,    // the network, a deadline, the server going away: try again later
  reissue,  // the server refused the client certificate: have a new one issued
  give_up,  // cannot heal by waiting (the server refused the domain, local files are broken)
};
Verdict verdict_on(const dravik_lib::error::Error& error);

// The line printed when the tunnel goes down: the reason and the delay.
std::string down_line(const std::string& reason, std::chrono::milliseconds delay);

}  // namespace zelvane_cli::commands::mirror
