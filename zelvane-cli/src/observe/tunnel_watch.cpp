// One tunnel's counters, state and recent connections for the admin address.
#include "zelvane_cli/observe/tunnel_watch.hpp"

#include "zelvane_cli/observe/access_log.hpp"

namespace zelvane_cli::observe {

// Collects what happens on one tunnel and offers it in two forms, as metrics and as a TunnelView
// for the status page. Connection callbacks feed the totals, the recent list and the access log,
// while byte and open counts are pulled from the shared Stats when needed. sample adds one step of
// throughput history per call, so its caller sets the time scale. The mutex guards the status
// source, totals, recent list, history and the already counted sums.
TunnelWatch::TunnelWatch(std::string name, std::string domain, std::string local,
                         std::shared_ptr<dravik_lib::client::Stats> stats, TunnelMetrics metrics,
                         std::shared_ptr<AccessLog> access_log)
    : name_(std::move(name)),
      domain_(std::move(domain)),
      local_(std::move(local)),
      stats_(std::move(stats)),
      metrics_(metrics),
      access_log_(std::move(access_log)) {}

void TunnelWatch::follow(std::function<commands::tunnel::Status()> status) {
  std::lock_guard lock(mutex_);
  status_ = std::move(status);
}

void TunnelWatch::started(const std::string&) {
  metrics_.total->Increment();
  std::lock_guard lock(mutex_);
  ++total_;
}

void TunnelWatch::joined(const std::string&, std::chrono::steady_clock::duration setup) {
  metrics_.setup->Observe(std::chrono::duration<double>(setup).count());
}

void TunnelWatch::ended(const dravik_lib::client::ConnectionEnd& end) {
  using dravik_lib::client::ConnectionResult;
  if (end.result == ConnectionResult::tunnel_error) metrics_.errors_tunnel->Increment();
  if (end.result == ConnectionResult::local_refused || end.result == ConnectionResult::local_error) {
    metrics_.errors_local->Increment();
  }
  if (access_log_) access_log_->write(name_, domain_, end);
  std::lock_guard lock(mutex_);
  // Newest at the front, so the entry dropped beyond the limit is the oldest one.
  recent_.push_front(end);
  if (recent_.size() > k_recent) recent_.pop_back();
}

// Copies the callback under the lock and calls it after release, so a slow callback, or one that
// comes back into this object, does not block on mutex_. Until follow has set one, the result is a
// default Status.
commands::tunnel::Status TunnelWatch::current_status() const {
  std::function<commands::tunnel::Status()> status;
  {
    std::lock_guard lock(mutex_);
    status = status_;
  }
  return status ? status() : commands::tunnel::Status{};
}

// The metric counters can only be incremented, so each refresh adds the growth since the last one:
// with 500 bytes counted and a snapshot of 800 it adds 300. A snapshot older than the counted sum
// adds nothing, which also keeps the unsigned subtraction from wrapping.
void TunnelWatch::refresh() {
  const auto status = current_status();
  const auto snapshot = stats_ ? stats_->snapshot() : dravik_lib::client::Stats::Snapshot{};
  metrics_.up->Set(status.state == commands::tunnel::State::connected ? 1 : 0);
  metrics_.open->Set(static_cast<double>(snapshot.open));
  std::lock_guard lock(mutex_);
  // The sums only grow: a connection's bytes move from open to closed at the
  // value read when it ends.
  if (snapshot.bytes_in > counted_in_) {
    metrics_.bytes_in->Increment(static_cast<double>(snapshot.bytes_in - counted_in_));
    counted_in_ = snapshot.bytes_in;
  }
  if (snapshot.bytes_out > counted_out_) {
    metrics_.bytes_out->Increment(static_cast<double>(snapshot.bytes_out - counted_out_));
    counted_out_ = snapshot.bytes_out;
  }
  if (status.reconnects > counted_reconnects_) {
    metrics_.reconnects->Increment(static_cast<double>(status.reconnects - counted_reconnects_));
    counted_reconnects_ = status.reconnects;
  }
}

void TunnelWatch::sample() {
  const auto snapshot = stats_ ? stats_->snapshot() : dravik_lib::client::Stats::Snapshot{};
  const std::uint64_t bytes = snapshot.bytes_in + snapshot.bytes_out;
  std::lock_guard lock(mutex_);
  // The first sample has nothing to compare with and only sets the baseline; otherwise all earlier
  // traffic would show as one spike.
  if (sampled_bytes_) {
    history_[history_next_] = bytes >= *sampled_bytes_ ? bytes - *sampled_bytes_ : 0;
    history_next_ = (history_next_ + 1) % k_history_seconds;
    if (history_size_ < k_history_seconds) ++history_size_;
  }
  sampled_bytes_ = bytes;
}

TunnelView TunnelWatch::view() const {
  TunnelView view;
  view.name = name_;
  view.domain = domain_;
  view.local = local_;
  view.status = current_status();
  const auto snapshot = stats_ ? stats_->snapshot() : dravik_lib::client::Stats::Snapshot{};
  view.open = snapshot.open;
  view.bytes_in = snapshot.bytes_in;
  view.bytes_out = snapshot.bytes_out;
  view.warm = snapshot.warm;
  view.pool = snapshot.warm_target;
  std::lock_guard lock(mutex_);
  view.total = total_;
  view.recent.assign(recent_.begin(), recent_.end());
  // Index of the oldest sample in the ring. With a capacity of 60, 5 samples and next at 5 give 0;
  // a full ring with next at 5 gives 5. Adding the capacity first keeps the unsigned subtraction
  // from going below zero.
  const std::size_t first = (history_next_ + k_history_seconds - history_size_) % k_history_seconds;
  for (std::size_t i = 0; i < history_size_; ++i) view.history.push_back(history_[(first + i) % k_history_seconds]);
  return view;
}

}  // namespace zelvane_cli::observe
