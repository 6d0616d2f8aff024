// Everything the admin address serves, for every tunnel of the process: the
// Prometheus registry with its metric families, one TunnelWatch per tunnel,
// the access log and its drop counter. Tunnels may come and go (a reload).
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zelvane_cli/observe/access_log.hpp"
#include "zelvane_cli/observe/tunnel_watch.hpp"

namespace zelvane_cli::observe {

class Observatory {
 public:
  Observatory();

  // Writes each finished connection to `log` from now on.
  void set_access_log(std::shared_ptr<AccessLog> log);
  const std::shared_ptr<AccessLog>& access_log() const { return access_log_; }
  prometheus::Counter& access_log_dropped() { return *dropped_; }

  // A tunnel to watch; its metrics carry `name` and `domain` as labels. Give
  // the result to the tunnel client as its observer, and `stats` as its stats.
  std::shared_ptr<TunnelWatch> add_tunnel(const std::string& name, const std::string& domain, const std::string& local,
                                          std::shared_ptr<dravik_lib::client::Stats> stats);
  // Forgets a tunnel and its metrics.
  void remove_tunnel(const std::shared_ptr<TunnelWatch>& watch);
  std::vector<std::shared_ptr<TunnelWatch>> tunnels() const;

  // GET /metrics: the Prometheus text format 0.0.4.
  std::string metrics_text();
  // GET /api/tunnels.
  std::string tunnels_json() const;
  // GET /ready: empty when every tunnel's control connection is up, else one
  // line per tunnel that is not.
  std::string not_ready() const;
  // Once a second, for the throughput history.
  void sample();

  // What stop() undoes: a listener, a timer, a signal handler.
  void on_stop(std::function<void()> undo);
  // Stops the admin address and everything else started for observation, so
  // that nothing of it keeps the event loop running.
  void stop();

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Gauge>& up_;
  prometheus::Family<prometheus::Gauge>& open_;
  prometheus::Family<prometheus::Counter>& total_;
  prometheus::Family<prometheus::Counter>& bytes_;
  prometheus::Family<prometheus::Counter>& reconnects_;
  prometheus::Family<prometheus::Counter>& errors_;
  prometheus::Family<prometheus::Histogram>& setup_;
  prometheus::Counter* dropped_ = nullptr;
  std::shared_ptr<AccessLog> access_log_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<TunnelWatch>> tunnels_;
  std::vector<std::function<void()>> stoppers_;
};

// RFC 3339 UTC, to the second: 2027-01-02T13:04:57Z.
std::string rfc3339_seconds(std::chrono::system_clock::time_point when);

}  // namespace zelvane_cli::observe
