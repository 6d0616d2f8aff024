// The runner of `zelvane up`: one supervisor per tunnel, and one loop that
// takes every event (signals, supervisors that end or change, the drain's
// checks) in order, so the set of running tunnels needs no lock.
#include "zelvane_cli/commands/up.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "dravik_lib/forwarded.hpp"
#include "zelvane_cli/commands/up_live.hpp"
#include "zelvane_cli/commands/up_output.hpp"
#include "zelvane_cli/notify.hpp"
#include "zelvane_core/async.hpp"
#include "zelvane_core/term.hpp"

namespace zelvane_cli::commands::up {
using error::Error;

namespace {
namespace asio = boost::asio;
using dravik_lib::client::Stats;

constexpr auto k_drain_poll = std::chrono::milliseconds(50);

struct SignalEvent {
  int number = 0;
};
struct Ended {  // a supervisor's run() returned
  std::uint64_t id = 0;
  std::expected<void, Error> result;
};
struct Changed {  // a supervisor's state changed
  std::uint64_t id = 0;
};
struct DrainCheck {};
struct DrainTimeout {};
using Event = std::variant<SignalEvent, Ended, Changed, DrainCheck, DrainTimeout>;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;

// Forwards a supervisor's state changes to the runner's loop.
class ChangeSink final : public tunnel::EventSink {
 public:
  ChangeSink(std::shared_ptr<Channel> channel, std::uint64_t id) : channel_(std::move(channel)), id_(id) {}
  void connected(const tunnel::Target&, std::uint16_t, bool) override { post(); }
  void down(const tunnel::Target&, const std::string&, std::chrono::milliseconds) override { post(); }
  void stopped(const tunnel::Target&, const std::string&) override { post(); }

 private:
  void post() { channel_->async_send(boost::system::error_code{}, Event(Changed{id_}), asio::detached); }
  std::shared_ptr<Channel> channel_;
  std::uint64_t id_;
};

// One tunnel as it runs, with what it was started from.
struct Running {
  config::TunnelEntry entry;
  std::string server_host;
  std::optional<std::string> proxy;
  tunnel::Limits limits;
  std::shared_ptr<tunnel::TunnelSupervisor> supervisor;
  std::shared_ptr<Stats> stats;
  bool attempted = false;                       // made its first attempt (connected, down or stopped)
  std::shared_ptr<observe::TunnelWatch> watch;  // with --metrics or --access-log
};

std::string plural(std::uint64_t count, const char* one, const char* many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

class Runner : public std::enable_shared_from_this<Runner> {
 public:
  Runner(asio::any_io_executor executor, Settings settings, std::shared_ptr<Output> output)
      : executor_(std::move(executor)),
        settings_(std::move(settings)),
        output_(std::move(output)),
        channel_(std::make_shared<Channel>(executor_, 256)),
        signals_(executor_, SIGINT, SIGTERM, SIGHUP) {}

  asio::awaitable<std::expected<void, Error>> run(std::vector<config::TunnelEntry> tunnels,
                                                  std::shared_ptr<observe::Observatory> observatory) {
    observatory_ = std::move(observatory);
    auto self = shared_from_this();
    asio::co_spawn(executor_, listen_for_signals(self), asio::detached);
    notify::start_watchdog(executor_);
    for (auto& entry : tunnels) start(std::move(entry));
    publish_status();
    auto outcome = co_await loop();
    done_ = true;
    boost::system::error_code ignored;
    signals_.cancel(ignored);
    output_->close();
    if (observatory_) {
      observatory_->stop();
      if (observatory_->access_log()) observatory_->access_log()->flush();
    }
    co_return outcome;
  }

 private:
  asio::awaitable<std::expected<void, Error>> loop() {
    for (;;) {
      auto [ec, event] = co_await channel_->async_receive(zelvane_core::async::use_nothrow);
      if (ec) co_return std::expected<void, Error>{};
      if (const auto* received = std::get_if<SignalEvent>(&event)) {
        if (received->number == SIGHUP) {
          if (!draining_) co_await reload();
          continue;
        }
        if (draining_) {
          output_->message("Second signal: stopping now");
          co_return std::expected<void, Error>{};
        }
        begin_drain();
        if (drained()) co_return std::expected<void, Error>{};
      } else if (auto* ended = std::get_if<Ended>(&event)) {
        const bool ours = running_.erase(ended->id) > 0;
        stopping_.erase(ended->id);
        if (!ended->result && ended->result.error().exit_status()) {
          // The session is gone: its message is printed; nothing can go on.
          stop_all("the session ended");
          co_return std::move(ended->result);
        }
        if (draining_) {
          if (drained()) co_return std::expected<void, Error>{};
        } else if (ours && running_.empty()) {
          output_->message("No tunnel left to run");
          co_return std::unexpected(Error::exit(1));
        }
        publish_status();
      } else if (const auto* changed = std::get_if<Changed>(&event)) {
        if (auto it = running_.find(changed->id); it != running_.end()) it->second.attempted = true;
        publish_status();
      } else if (std::holds_alternative<DrainCheck>(event)) {
        if (drained()) co_return std::expected<void, Error>{};
      } else if (std::holds_alternative<DrainTimeout>(event)) {
        output_->message(fmt::format("Drain time is up: closing {} still open",
                                     plural(open_connections(), "connection", "connections")));
        cancel_all();
        co_return std::expected<void, Error>{};
      }
    }
  }

  static asio::awaitable<void> listen_for_signals(std::shared_ptr<Runner> self) {
    for (;;) {
      auto [ec, number] = co_await self->signals_.async_wait(zelvane_core::async::use_nothrow);
      if (ec || self->done_) co_return;
      co_await self->channel_->async_send(boost::system::error_code{}, Event(SignalEvent{number}),
                                          zelvane_core::async::use_nothrow);
    }
  }

  static asio::awaitable<void> poll_drain(std::shared_ptr<Runner> self) {
    asio::steady_timer timer(self->executor_);
    while (!self->done_) {
      timer.expires_after(k_drain_poll);
      co_await timer.async_wait(zelvane_core::async::use_nothrow);
      co_await self->channel_->async_send(boost::system::error_code{}, Event(DrainCheck{}),
                                          zelvane_core::async::use_nothrow);
    }
  }

  static asio::awaitable<void> drain_deadline(std::shared_ptr<Runner> self, std::chrono::seconds limit) {
    asio::steady_timer timer(self->executor_, limit);
    co_await timer.async_wait(zelvane_core::async::use_nothrow);
    co_await self->channel_->async_send(boost::system::error_code{}, Event(DrainTimeout{}),
                                        zelvane_core::async::use_nothrow);
  }

  std::chrono::seconds drain_timeout() const {
    if (settings_.drain_timeout) return *settings_.drain_timeout;
    return settings_.file.drain_timeout.value_or(config::k_default_drain_timeout);
  }

  std::optional<std::string> effective_host() const {
    if (settings_.host) return settings_.host;
    if (settings_.file.host) return settings_.file.host;
    return settings_.environment_host;
  }

  std::optional<std::string> effective_proxy() const {
    if (settings_.proxy) return settings_.proxy;
    return settings_.file.proxy;
  }

  // The file's [limits], then ZELVANE_TUNNEL_LIMITS for the keys it leaves out.
  tunnel::Limits effective_limits() const {
    tunnel::Limits limits = settings_.file.limits;
    limits.fill_from(settings_.environment_limits);
    return limits;
  }

  std::string server_host_for(const config::TunnelEntry& entry) const {
    if (auto host = effective_host()) return *host;
    return settings_.account.creds.tunnel_host.value_or(entry.domain.text());
  }

  void start(config::TunnelEntry entry) {
    const std::uint64_t id = next_id_++;
    tunnel::Settings supervised;
    supervised.reconnect = true;
    supervised.check_session = settings_.check_session;
    supervised.tunnel = settings_.tunnel;
    const tunnel::Limits limits = effective_limits();
    limits.apply(supervised.tunnel, supervised.limits);
    supervised.tunnel.pool = entry.pool.value_or(0);
    supervised.proxy = {effective_proxy(), tunnel::inherited_environment()};
    auto stats = std::make_shared<Stats>();
    supervised.tunnel.stats = stats;
    const std::string server_host = server_host_for(entry);
    tunnel::Target target{.name = entry.name,
                          .domain = entry.domain,
                          .server_host = server_host,
                          .local_host = entry.local_host,
                          .local_port = entry.port,
                          .requested_port = 0};
    std::shared_ptr<observe::TunnelWatch> watch;
    if (observatory_) watch = observe::watch_tunnel(*observatory_, target, supervised.tunnel);
    auto supervisor = std::make_shared<tunnel::TunnelSupervisor>(executor_, std::move(target), settings_.account,
                                                                 std::move(supervised));
    if (watch) observe::follow_supervisor(*watch, supervisor);
    supervisor->add_sink(output_);
    supervisor->add_sink(std::make_shared<ChangeSink>(channel_, id));
    output_->watch(supervisor, stats);
    all_forwarded_.push_back(supervisor->forwarded());
    auto channel = channel_;
    asio::co_spawn(
        executor_, supervisor->run(), [channel, id](std::exception_ptr crashed, std::expected<void, Error> result) {
          if (crashed) result = std::unexpected(Error::other("the tunnel's task failed"));
          channel->async_send(boost::system::error_code{}, Event(Ended{id, std::move(result)}), asio::detached);
        });
    running_.emplace(id, Running{std::move(entry), server_host, effective_proxy(), limits, std::move(supervisor),
                                 std::move(stats), false, std::move(watch)});
  }

  // Closes the tunnel's control connection; its forwarded connections finish
  // on their own.
  void retire(std::uint64_t id, const std::string& reason) {
    auto it = running_.find(id);
    if (it == running_.end()) return;
    it->second.supervisor->stop(reason);
    output_->unwatch(it->second.supervisor);
    // A tunnel a reload removed leaves the admin address; a draining one
    // stays, so that /ready says it no longer serves.
    if (it->second.watch && !draining_) observatory_->remove_tunnel(it->second.watch);
    stopping_.insert(id);
    running_.erase(it);
  }

  void stop_all(const std::string& reason) {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, running] : running_) ids.push_back(id);
    for (auto id : ids) retire(id, reason);
  }

  // Forwarded connections still running (in set-up or joined), of every
  // tunnel this process ran, removed ones included.
  std::uint64_t open_connections() const {
    std::uint64_t open = 0;
    for (const auto& forwarded : all_forwarded_) {
      const auto counts = forwarded->counts();
      open += counts.setting_up + counts.open;
    }
    return open;
  }

  void cancel_all() {
    for (const auto& forwarded : all_forwarded_) forwarded->cancel_all();
  }

  bool drained() const { return running_.empty() && stopping_.empty() && open_connections() == 0; }

  void begin_drain() {
    draining_ = true;
    notify::stopping();
    const auto limit = drain_timeout();
    stop_all("draining");
    output_->message(fmt::format("Draining {} (up to {} s); a second signal stops at once",
                                 plural(open_connections(), "connection", "connections"), limit.count()));
    auto self = shared_from_this();
    asio::co_spawn(executor_, poll_drain(self), asio::detached);
    asio::co_spawn(executor_, drain_deadline(self, limit), asio::detached);
  }

  asio::awaitable<void> reload() {
    notify::reloading();
    auto refused = [this](const std::vector<std::string>& lines) {
      for (const auto& line : lines) fmt::print(stderr, "{}\n", line);
      std::fflush(stderr);
      output_->message("Reload refused: still running the previous configuration");
      notify::ready();
      publish_status();
    };
    auto loaded = config::load(settings_.file.path);
    if (!loaded) {
      refused(loaded.error().lines);
      co_return;
    }
    auto selected = select(*loaded, settings_.names);
    if (!selected) {
      refused({selected.error()});
      co_return;
    }

    Settings next_settings = settings_;
    next_settings.file = std::move(*loaded);
    std::swap(settings_, next_settings);  // the effective host and proxy now follow the new file
    std::map<std::string, std::uint64_t> by_name;
    for (const auto& [id, running] : running_) by_name.emplace(running.entry.name, id);
    std::vector<config::TunnelEntry> added;
    std::vector<std::pair<std::uint64_t, config::TunnelEntry>> changed;
    std::set<std::string> kept;
    for (auto& entry : *selected) {
      kept.insert(entry.name);
      auto found = by_name.find(entry.name);
      if (found == by_name.end()) {
        added.push_back(entry);
        continue;
      }
      const Running& running = running_.at(found->second);
      if (!running.entry.same_as(entry) || running.server_host != server_host_for(entry) ||
          running.proxy != effective_proxy() || running.limits != effective_limits()) {
        changed.emplace_back(found->second, entry);
      }
    }
    std::vector<config::TunnelEntry> to_check = added;
    for (const auto& [id, entry] : changed) to_check.push_back(entry);
    if (!to_check.empty() && settings_.check_domains) {
      auto checking = settings_.check_domains(to_check);
      auto checked = co_await std::move(checking);
      if (!checked) {
        std::swap(settings_, next_settings);
        refused(checked.error());
        co_return;
      }
    }

    std::size_t removed = 0;
    for (const auto& [name, id] : by_name) {
      if (!kept.contains(name)) {
        retire(id, "removed from the file");
        ++removed;
      }
    }
    for (auto& [id, entry] : changed) {
      retire(id, "changed in the file");
      start(std::move(entry));
    }
    for (auto& entry : added) start(std::move(entry));
    const std::size_t unchanged = selected->size() - added.size() - changed.size();
    output_->message(fmt::format("Reloaded {}: {} added, {} removed, {} changed, {} unchanged",
                                 zelvane_core::term::visible(settings_.file.path.string()), added.size(), removed,
                                 changed.size(), unchanged));
    notify::ready();
    publish_status();
  }

  void publish_status() {
    std::size_t connected = 0;
    bool all_attempted = true;
    for (const auto& [id, running] : running_) {
      if (running.supervisor->status().state == tunnel::State::connected) ++connected;
      all_attempted = all_attempted && running.attempted;
    }
    if (!ready_sent_ && all_attempted) {
      ready_sent_ = true;
      notify::ready();
    }
    if (draining_) {
      notify::status(fmt::format("Draining {}", plural(open_connections(), "connection", "connections")));
    } else {
      notify::status(fmt::format("{} of {} connected", connected, plural(running_.size(), "tunnel", "tunnels")));
    }
  }

  asio::any_io_executor executor_;
  Settings settings_;
  std::shared_ptr<Output> output_;
  std::shared_ptr<observe::Observatory> observatory_;  // null unless observing
  std::shared_ptr<Channel> channel_;
  asio::signal_set signals_;
  std::map<std::uint64_t, Running> running_;
  std::set<std::uint64_t> stopping_;  // retired, run() not yet returned
  std::vector<std::shared_ptr<dravik_lib::client::ForwardedConnections>> all_forwarded_;
  std::uint64_t next_id_ = 1;
  bool draining_ = false;
  bool ready_sent_ = false;
  std::atomic<bool> done_{false};
};

}  // namespace

std::expected<std::vector<config::TunnelEntry>, std::string> select(const config::File& file,
                                                                    const std::vector<std::string>& names) {
  if (names.empty()) return file.tunnels;
  std::vector<config::TunnelEntry> chosen;
  std::vector<std::string> unknown;
  for (const auto& tunnel : file.tunnels) {
    if (std::find(names.begin(), names.end(), tunnel.name) != names.end()) chosen.push_back(tunnel);
  }
  for (const auto& name : names) {
    const bool known = std::any_of(file.tunnels.begin(), file.tunnels.end(),
                                   [&](const config::TunnelEntry& tunnel) { return tunnel.name == name; });
    if (!known) unknown.push_back("'" + zelvane_core::term::visible(name) + "'");
  }
  if (!unknown.empty()) {
    std::string all;
    for (const auto& tunnel : file.tunnels) all += (all.empty() ? "" : ", ") + zelvane_core::term::visible(tunnel.name);
    return std::unexpected(fmt::format("Unknown tunnel {} in {} (its tunnels: {})", fmt::join(unknown, ", "),
                                       zelvane_core::term::visible(file.path.string()), all));
  }
  return chosen;
}

asio::awaitable<std::expected<void, Error>> up_command(Settings settings) {
  auto selected = select(settings.file, settings.names);
  if (!selected) {
    fmt::print(stderr, "{}\n", selected.error());
    co_return std::unexpected(Error::exit(1));
  }
  const auto executor = co_await asio::this_coro::executor;
  // Before the live view starts, so that the line where metrics are served stays above it.
  auto observatory = observe::start_observing(executor, settings.observe);
  if (!observatory) {
    fmt::print(stderr, "Failed to start observing: {}\n", observatory.error());
    co_return std::unexpected(Error::exit(1));
  }
  std::shared_ptr<Output> output;
  if (settings.live_view) {
    output = LiveOutput::start(executor, settings.colour);
  } else {
    output = std::make_shared<PlainOutput>();
  }
  auto runner = std::make_shared<Runner>(executor, std::move(settings), std::move(output));
  auto tunnels = std::move(*selected);
  co_return co_await runner->run(std::move(tunnels), std::move(*observatory));
}

}  // namespace zelvane_cli::commands::up
