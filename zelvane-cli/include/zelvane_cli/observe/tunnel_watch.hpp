// What the admin address knows of one tunnel: its identity, its supervisor's
// state, its connection counters and bytes (read from the tunnel client's
// stats when asked, so the copy loop pays nothing), the last finished
// connections and a minute of throughput. It is the tunnel client's
// connection observer; its calls come from connection tasks on any thread.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dravik_lib/observer.hpp"
#include "dravik_lib/options.hpp"
#include "zelvane_cli/commands/tunnel_supervisor.hpp"

namespace zelvane_cli::observe {

class AccessLog;

// How many finished connections a tunnel remembers.
inline constexpr std::size_t k_recent = 100;
// Seconds of throughput behind the status page's sparkline.
inline constexpr std::size_t k_history_seconds = 60;

// The metrics of one tunnel, each already labelled with its tunnel and domain.
struct TunnelMetrics {
  prometheus::Gauge* up = nullptr;
  prometheus::Gauge* open = nullptr;
  prometheus::Counter* total = nullptr;
  prometheus::Counter* bytes_in = nullptr;
  prometheus::Counter* bytes_out = nullptr;
  prometheus::Counter* reconnects = nullptr;
  prometheus::Counter* errors_tunnel = nullptr;
  prometheus::Counter* errors_local = nullptr;
  prometheus::Histogram* setup = nullptr;
};

// A copy of everything known about a tunnel at one moment.
struct TunnelView {
  std::string name;
  std::string domain;
  std::string local;  // host:port
  commands::tunnel::Status status;
  std::uint64_t open = 0;
  std::uint64_t total = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t warm = 0;                                 // warm connections ready now (mirror --pool)
  std::uint64_t pool = 0;                                 // warm connections asked for
  std::vector<dravik_lib::client::ConnectionEnd> recent;  // newest first
  std::vector<std::uint64_t> history;                     // bytes per second, oldest first
};

class TunnelWatch final : public dravik_lib::client::ConnectionObserver {
 public:
  TunnelWatch(std::string name, std::string domain, std::string local, std::shared_ptr<dravik_lib::client::Stats> stats,
              TunnelMetrics metrics, std::shared_ptr<AccessLog> access_log);

  // The supervisor's state, read on every request; until set: connecting.
  void follow(std::function<commands::tunnel::Status()> status);

  void started(const std::string& id) override;
  void joined(const std::string& id, std::chrono::steady_clock::duration setup) override;
  void ended(const dravik_lib::client::ConnectionEnd& end) override;

  // Brings the scrape-time metrics (state, open, bytes, reconnects) up to now.
  void refresh();
  // Once a second: records the bytes of the second that passed.
  void sample();
  TunnelView view() const;

  const std::string& name() const { return name_; }
  const std::string& domain() const { return domain_; }
  const TunnelMetrics& metrics() const { return metrics_; }

 private:
  commands::tunnel::Status current_status() const;

  const std::string name_;
  const std::string domain_;
  const std::string local_;
  const std::shared_ptr<dravik_lib::client::Stats> stats_;
  const TunnelMetrics metrics_;
  const std::shared_ptr<AccessLog> access_log_;

  mutable std::mutex mutex_;
  std::function<commands::tunnel::Status()> status_;
  std::uint64_t total_ = 0;
  std::deque<dravik_lib::client::ConnectionEnd> recent_;
  // What the counters fed from snapshots have been given so far.
  std::uint64_t counted_in_ = 0;
  std::uint64_t counted_out_ = 0;
  std::uint64_t counted_reconnects_ = 0;
  // Throughput: a ring of per-second byte counts and the sum at the last sample.
  std::array<std::uint64_t, k_history_seconds> history_{};
  std::size_t history_next_ = 0;
  std::size_t history_size_ = 0;
  std::optional<std::uint64_t> sampled_bytes_;
};

}  // namespace zelvane_cli::observe
