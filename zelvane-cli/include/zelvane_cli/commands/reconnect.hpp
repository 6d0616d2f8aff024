// `zelvane mirror --reconnect`: how long to wait before the next attempt, what
// a failure means for it (decided on the tunnel error's cause), when a tunnel
// counts as healthy again, and how many certificates a refusing server gets.
#pragma once

#include <chrono>
#include <deque>
#include <random>
#include <string>

#include "dravik_lib/error.hpp"

namespace zelvane_cli::commands::mirror {

// The reconnect loop's timings and bounds; the defaults are what users get.
struct ReconnectLimits {
  // Exponential backoff with full jitter: a uniform delay between 0 and
  // min(backoff_cap, backoff_base * 2^failures).
  std::chrono::milliseconds backoff_base{500};
  std::chrono::milliseconds backoff_cap{30'000};
  // A tunnel that stayed up this long is healthy again: the next failure
  // starts the backoff from the beginning. One that goes down sooner (a server
  // that answers Hello and closes) keeps growing the delay.
  std::chrono::milliseconds stable_after{30'000};
  // Certificates issued because the server refused the current one, at most
  // this many within `issuance_window`; one more refusal gives up.
  int max_issuances = 3;
  std::chrono::milliseconds issuance_window{std::chrono::hours(1)};
  // After a certificate is issued, the pause before it is used (the service
  // may take a moment to accept it), and between the tries of a certificate
  // issued during this run that the server still calls expired.
  std::chrono::milliseconds issuance_pause{2000};
  std::chrono::milliseconds expired_retry{3000};
};

inline constexpr std::chrono::milliseconds k_backoff_base = ReconnectLimits{}.backoff_base;
inline constexpr std::chrono::milliseconds k_backoff_cap = ReconnectLimits{}.backoff_cap;

// The delay before the next attempt after `failures` failures in a row, so
// that clients that lost the same server do not all come back at once.
std::chrono::milliseconds backoff_delay(int failures, std::mt19937_64& random, const ReconnectLimits& limits = {});

// What to do after a failed connection attempt.
enum class Verdict {
  retry,    // the network, a deadline, the server going away: try again later
  reissue,  // the server refused the client certificate: have a new one issued
  give_up,  // cannot heal by waiting (the server refused the domain, local files are broken)
};
Verdict verdict_on(const dravik_lib::error::Error& error);

// The certificates issued for refusals within a sliding window.
class IssuanceBudget {
 public:
  explicit IssuanceBudget(const ReconnectLimits& limits = {})
      : max_(limits.max_issuances), window_(limits.issuance_window) {}
  // Takes one issuance at `now`; false (and nothing taken) when `max_issuances`
  // were already taken within the window before `now`.
  bool take(std::chrono::steady_clock::time_point now);
  int max() const { return max_; }

 private:
  int max_;
  std::chrono::milliseconds window_;
  std::deque<std::chrono::steady_clock::time_point> taken_;
};

// The error text when a server keeps refusing new certificates.
std::string refused_too_often(int issued, std::chrono::milliseconds window, const std::string& last_error);

// The line printed when the tunnel goes down: the reason and the delay.
std::string down_line(const std::string& reason, std::chrono::milliseconds delay);

}  // namespace zelvane_cli::commands::mirror
