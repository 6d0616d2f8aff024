// Backoff, failure verdicts and the issuance budget of the mirror's reconnect loop.
#include "zelvane_cli/commands/reconnect.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "zelvane_core/term.hpp"

namespace zelvane_cli::commands::mirror {

std::chrono::milliseconds backoff_delay(int failures, std::mt19937_64& random, const ReconnectLimits& limits) {
  auto ceiling = std::max(limits.backoff_base, std::chrono::milliseconds(1));
  for (int i = 0; i < failures && ceiling < limits.backoff_cap; ++i) ceiling *= 2;
  ceiling = std::min(ceiling, limits.backoff_cap);
  std::uniform_int_distribution<std::int64_t> pick(0, ceiling.count());
  return std::chrono::milliseconds(pick(random));
}

Verdict verdict_on(const dravik_lib::error::Error& error) {
  using dravik_lib::error::Cause;
  if (error.certificate_refused()) return Verdict::reissue;
  switch (error.cause()) {
    case Cause::server_error:
    case Cause::local: return Verdict::give_up;
    // A proxy that wants credentials (407) or forbids the connection (403)
    // answers the same to every attempt; another refusal (a 502 of a proxy
    // whose upstream is down) may heal.
    case Cause::proxy_refused: return error.proxy_denied() ? Verdict::give_up : Verdict::retry;
    case Cause::network:
    case Cause::timeout:
    case Cause::tls:
    case Cause::protocol: return Verdict::retry;
  }
  return Verdict::retry;
}

bool IssuanceBudget::take(std::chrono::steady_clock::time_point now) {
  while (!taken_.empty() && now - taken_.front() >= window_) taken_.pop_front();
  if (static_cast<int>(taken_.size()) >= max_) return false;
  taken_.push_back(now);
  return true;
}

std::string refused_too_often(int issued, std::chrono::milliseconds window, const std::string& last_error) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(window).count();
  return fmt::format(
      "The tunnel server refused the client certificate again ({}) after {} new certificates within {} minutes; "
      "giving up",
      zelvane_core::term::visible(last_error), issued, minutes);
}

std::string down_line(const std::string& reason, std::chrono::milliseconds delay) {
  // The reason may quote the server's own text.
  return fmt::format("🔄 Tunnel down ({}); reconnecting in {:.1f} s\n", zelvane_core::term::visible(reason),
                     static_cast<double>(delay.count()) / 1000.0);
}

}  // namespace zelvane_cli::commands::mirror
