// Starting the access log and the admin address, and watching tunnels.
#include "zelvane_cli/observe/attach.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>

#include "zelvane_cli/observe/admin_server.hpp"
#include "zelvane_core/async.hpp"

namespace zelvane_cli::observe {

namespace asio = boost::asio;

namespace {

// SIGHUP: the access log is closed and opened again (after logrotate moved it).
asio::awaitable<void> reopen_on_hangup(std::weak_ptr<AccessLog> weak, std::shared_ptr<asio::signal_set> hangup) {
  for (;;) {
    auto [ec, signal] = co_await hangup->async_wait(zelvane_core::async::use_nothrow);
    if (ec) co_return;  // stopped
    auto log = weak.lock();
    if (!log) co_return;
    log->reopen();
  }
}

}  // namespace

std::expected<std::shared_ptr<Observatory>, std::string> start_observing(asio::any_io_executor executor,
                                                                         const ObserveSettings& settings) {
  if (!settings.metrics && !settings.access_log) return nullptr;
  auto observatory = std::make_shared<Observatory>();
  if (settings.access_log) {
    auto log = AccessLog::open(*settings.access_log, &observatory->access_log_dropped());
    if (!log) return std::unexpected(log.error());
    observatory->set_access_log(*log);
    if (*settings.access_log != "-") {
      auto hangup = std::make_shared<asio::signal_set>(executor, SIGHUP);
      asio::co_spawn(executor, reopen_on_hangup(*log, hangup), asio::detached);
      observatory->on_stop([hangup] {
        asio::post(hangup->get_executor(), [hangup] {
          boost::system::error_code ignored;
          hangup->cancel(ignored);
        });
      });
    }
  }
  if (settings.metrics) {
    auto address = parse_admin_address(*settings.metrics);
    if (!address) return std::unexpected(address.error());
    auto bound = start_admin_server(executor, *address, observatory, admin_limits(settings.idle_timeout));
    if (!bound) return std::unexpected(bound.error());
    std::string warning;
    const std::string line = bound_lines(*bound, warning);
    if (!warning.empty()) std::fputs(warning.c_str(), stderr);
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }
  return observatory;
}

std::shared_ptr<TunnelWatch> watch_tunnel(Observatory& observatory, const commands::tunnel::Target& target,
                                          dravik_lib::client::Options& options) {
  if (!options.stats) options.stats = std::make_shared<dravik_lib::client::Stats>();
  const std::string local = target.local_host.find(':') == std::string::npos
                                ? fmt::format("{}:{}", target.local_host, target.local_port)
                                : fmt::format("[{}]:{}", target.local_host, target.local_port);
  auto watch = observatory.add_tunnel(target.name, target.domain.text(), local, options.stats);
  options.observer = watch;
  return watch;
}

void follow_supervisor(TunnelWatch& watch, const std::shared_ptr<commands::tunnel::TunnelSupervisor>& supervisor) {
  std::weak_ptr<commands::tunnel::TunnelSupervisor> weak = supervisor;
  watch.follow([weak]() -> commands::tunnel::Status {
    auto alive = weak.lock();
    if (!alive) {
      commands::tunnel::Status gone;
      gone.state = commands::tunnel::State::stopped;
      return gone;
    }
    return alive->status();
  });
}

}  // namespace zelvane_cli::observe
