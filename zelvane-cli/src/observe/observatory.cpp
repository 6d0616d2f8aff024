// The registry of the admin address and the JSON and readiness views of its tunnels.
#include "zelvane_cli/observe/observatory.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <prometheus/text_serializer.h>

#include <nlohmann/json.hpp>

#include "zelvane_core/term.hpp"
#include "zelvane_core/version.hpp"

namespace zelvane_cli::observe {

namespace {

// From the Connection message to both sides joined: loopback takes
// milliseconds, a far server or a slow local service seconds.
const prometheus::Histogram::BucketBoundaries k_setup_buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                                 0.5,   1,    2.5,   5,    10};

prometheus::Labels labels_of(const std::string& name, const std::string& domain) {
  return {{"tunnel", name}, {"domain", domain}};
}

prometheus::Labels with(prometheus::Labels labels, const std::string& key, const std::string& value) {
  labels[key] = value;
  return labels;
}

}  // namespace

std::string rfc3339_seconds(std::chrono::system_clock::time_point when) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::time_point_cast<std::chrono::seconds>(when));
}

Observatory::Observatory()
    : registry_(std::make_shared<prometheus::Registry>()),
      up_(prometheus::BuildGauge()
              .Name("zelvane_tunnel_up")
              .Help("1 while the tunnel's control connection is up, else 0")
              .Register(*registry_)),
      open_(prometheus::BuildGauge()
                .Name("zelvane_tunnel_connections_open")
                .Help("Forwarded connections joined and copying now")
                .Register(*registry_)),
      total_(prometheus::BuildCounter()
                 .Name("zelvane_tunnel_connections_total")
                 .Help("Forwarded connections started, joined or not")
                 .Register(*registry_)),
      bytes_(prometheus::BuildCounter()
                 .Name("zelvane_tunnel_bytes_total")
                 .Help("Bytes forwarded: in from visitors to the local service, out back to them")
                 .Register(*registry_)),
      reconnects_(prometheus::BuildCounter()
                      .Name("zelvane_tunnel_reconnects_total")
                      .Help("Attempts to bring the tunnel back after it went down or failed to come up")
                      .Register(*registry_)),
      errors_(prometheus::BuildCounter()
                  .Name("zelvane_tunnel_connection_errors_total")
                  .Help("Forwarded connections that failed, by the side that failed")
                  .Register(*registry_)),
      setup_(prometheus::BuildHistogram()
                 .Name("zelvane_tunnel_setup_seconds")
                 .Help("Time from a connection's announcement to both sides joined")
                 .Register(*registry_)) {
  prometheus::BuildGauge()
      .Name("zelvane_build_info")
      .Help("The running zelvane's version")
      .Register(*registry_)
      .Add({{"version", zelvane_core::version::k_version}})
      .Set(1);
  dropped_ = &prometheus::BuildCounter()
                  .Name("zelvane_access_log_dropped_total")
                  .Help("Access log lines dropped because the write queue was full")
                  .Register(*registry_)
                  .Add({});
}

void Observatory::set_access_log(std::shared_ptr<AccessLog> log) {
  access_log_ = std::move(log);
}

std::shared_ptr<TunnelWatch> Observatory::add_tunnel(const std::string& name, const std::string& domain,
                                                     const std::string& local,
                                                     std::shared_ptr<dravik_lib::client::Stats> stats) {
  const auto labels = labels_of(name, domain);
  TunnelMetrics metrics;
  metrics.up = &up_.Add(labels);
  metrics.open = &open_.Add(labels);
  metrics.total = &total_.Add(labels);
  metrics.bytes_in = &bytes_.Add(with(labels, "direction", "in"));
  metrics.bytes_out = &bytes_.Add(with(labels, "direction", "out"));
  metrics.reconnects = &reconnects_.Add(labels);
  metrics.errors_tunnel = &errors_.Add(with(labels, "stage", "tunnel"));
  metrics.errors_local = &errors_.Add(with(labels, "stage", "local"));
  metrics.setup = &setup_.Add(labels, k_setup_buckets);
  auto watch = std::make_shared<TunnelWatch>(name, domain, local, std::move(stats), metrics, access_log_);
  std::lock_guard lock(mutex_);
  tunnels_.push_back(watch);
  return watch;
}

void Observatory::remove_tunnel(const std::shared_ptr<TunnelWatch>& watch) {
  {
    std::lock_guard lock(mutex_);
    std::erase(tunnels_, watch);
  }
  const auto& metrics = watch->metrics();
  up_.Remove(metrics.up);
  open_.Remove(metrics.open);
  total_.Remove(metrics.total);
  bytes_.Remove(metrics.bytes_in);
  bytes_.Remove(metrics.bytes_out);
  reconnects_.Remove(metrics.reconnects);
  errors_.Remove(metrics.errors_tunnel);
  errors_.Remove(metrics.errors_local);
  setup_.Remove(metrics.setup);
}

std::vector<std::shared_ptr<TunnelWatch>> Observatory::tunnels() const {
  std::lock_guard lock(mutex_);
  return tunnels_;
}

std::string Observatory::metrics_text() {
  for (const auto& watch : tunnels()) watch->refresh();
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

std::string Observatory::tunnels_json() const {
  auto list = nlohmann::ordered_json::array();
  for (const auto& watch : tunnels()) {
    const TunnelView view = watch->view();
    nlohmann::ordered_json entry;
    entry["name"] = view.name;
    entry["domain"] = view.domain;
    entry["local"] = view.local;
    entry["state"] = commands::tunnel::state_name(view.status.state);
    entry["public_port"] = view.status.public_port ? nlohmann::ordered_json(*view.status.public_port) : nullptr;
    entry["since"] = rfc3339_seconds(view.status.since);
    entry["open"] = view.open;
    entry["total"] = view.total;
    entry["bytes_in"] = view.bytes_in;
    entry["bytes_out"] = view.bytes_out;
    entry["warm"] = view.warm;
    entry["pool"] = view.pool;
    entry["reconnects"] = view.status.reconnects;
    entry["last_error"] = view.status.last_error ? nlohmann::ordered_json(*view.status.last_error) : nullptr;
    auto recent = nlohmann::ordered_json::array();
    for (const auto& end : view.recent) {
      nlohmann::ordered_json connection;
      connection["id"] = end.id;
      connection["started"] = rfc3339_seconds(end.started);
      connection["duration_ms"] = end.duration.count();
      connection["bytes_in"] = end.bytes_in;
      connection["bytes_out"] = end.bytes_out;
      connection["result"] = dravik_lib::client::result_name(end.result);
      recent.push_back(std::move(connection));
    }
    entry["recent"] = std::move(recent);
    list.push_back(std::move(entry));
  }
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string Observatory::not_ready() const {
  std::string lines;
  for (const auto& watch : tunnels()) {
    const TunnelView view = watch->view();
    if (view.status.state == commands::tunnel::State::connected) continue;
    // The error's text may come from a server: its control characters are made visible.
    lines += fmt::format("{} ({}): {}", zelvane_core::term::visible(view.name), view.domain,
                         commands::tunnel::state_name(view.status.state));
    if (view.status.last_error) lines += ": " + zelvane_core::term::visible(*view.status.last_error);
    lines += '\n';
  }
  return lines;
}

void Observatory::sample() {
  for (const auto& watch : tunnels()) watch->sample();
}

void Observatory::on_stop(std::function<void()> undo) {
  std::lock_guard lock(mutex_);
  stoppers_.push_back(std::move(undo));
}

void Observatory::stop() {
  std::vector<std::function<void()>> stoppers;
  {
    std::lock_guard lock(mutex_);
    stoppers.swap(stoppers_);
  }
  for (auto& undo : stoppers) undo();
}

}  // namespace zelvane_cli::observe
