// The tunnel server: its listener on tunnel_address:tunnel_port, the state its
// connections share, and the public connections that wait for their Accept.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>

#include "devserver/components.hpp"
#include "devserver/listen.hpp"
#include "devserver/log_text.hpp"
#include "devserver/tunnel_server.hpp"
#include "zelvane_core/async.hpp"
#include "zelvane_core/async_net.hpp"

namespace devserver {

namespace asio = boost::asio;
using asio::ip::tcp;

std::expected<void, std::string> start_tunnel(asio::io_context& io, Services& services) {
  if (!services.tunnels) services.tunnels = std::make_shared<TunnelRegistry>();
  auto state = std::make_shared<tunnel::ServerState>(services);

  // The certificate names every registered domain, "localhost" and the listening address.
  std::vector<std::string> names;
  for (const auto& account : services.config.accounts) {
    for (const auto& domain : account.domains) names.push_back(domain.name);
  }
  names.push_back("localhost");
  names.push_back(services.options.tunnel_address);
  if (!services.ca) return std::unexpected("no certificate authority");
  if (auto tls = state->init_tls(*services.ca, names); !tls) return std::unexpected(tls.error());

  auto acceptor = listen_on(io, services.options.tunnel_address, services.options.tunnel_port);
  if (!acceptor) return std::unexpected(acceptor.error());
  state->log("listening on " + services.options.tunnel_address + ":" + std::to_string(services.options.tunnel_port));
  ServeConnection serve = [state](tcp::socket socket) { return tunnel::serve_connection(state, std::move(socket)); };
  AcceptFailed failed = [state](const boost::system::error_code& ec) { state->log("accept failed: " + ec.message()); };
  services.tasks.listeners->spawn(asio::make_strand(io), tunnel::expire_unclaimed(state));
  services.tasks.listeners->spawn(
      asio::make_strand(io),
      accept_connections(std::move(*acceptor), std::move(serve), std::move(failed), services.tasks.connections));
  return {};
}

namespace tunnel {

ServerState::ServerState(const Services& services)
    : options_(services.options),
      config_(services.config),
      registry_(services.tunnels),
      connections_(services.tasks.connections) {
  if (options_.tunnel_secret) authenticator_.emplace(*options_.tunnel_secret);
  challenges_ = authenticator_.has_value() || options_.faults.has_tunnel("challenge");
}

void ServerState::park(const dravik_lib::shared::Uuid& id, PendingConnection connection) {
  std::lock_guard guard(pending_lock_);
  // emplace does not replace an existing entry, so one with the same id is removed first.
  pending_.erase(id);
  pending_.emplace(id, std::move(connection));
  // The time is taken under the lock from a clock that never goes back, so the queue stays sorted
  // with the oldest at the front.
  parked_order_.emplace_back(std::chrono::steady_clock::now(), id);
}

std::optional<PendingConnection> ServerState::claim(const dravik_lib::shared::Uuid& id) {
  std::lock_guard guard(pending_lock_);
  const auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  // Moving the connection out under the lock means that one caller at most gets it. Its queue
  // entry stays behind, and the sweep later skips it.
  std::optional<PendingConnection> connection(std::move(it->second));
  pending_.erase(it);
  return connection;
}

bool ServerState::drop(const dravik_lib::shared::Uuid& id) {
  std::lock_guard guard(pending_lock_);
  return pending_.erase(id) > 0;
}

void ServerState::drop_tunnel(std::uint64_t tunnel_serial) {
  std::lock_guard guard(pending_lock_);
  // Matches the serial and not the domain, since two tunnels may serve the same domain at once.
  std::erase_if(pending_, [&](const auto& entry) { return entry.second.tunnel == tunnel_serial; });
}

std::vector<std::pair<dravik_lib::shared::Uuid, std::string>> ServerState::drop_parked_before(
    std::chrono::steady_clock::time_point parked_before) {
  std::vector<std::pair<dravik_lib::shared::Uuid, std::string>> dropped;
  std::lock_guard guard(pending_lock_);
  // The queue is sorted by time, so the loop can stop at the first entry that is recent enough.
  while (!parked_order_.empty() && parked_order_.front().first < parked_before) {
    const auto it = pending_.find(parked_order_.front().second);
    if (it != pending_.end()) {
      dropped.emplace_back(it->first, std::move(it->second.domain));
      pending_.erase(it);
    }
    parked_order_.pop_front();
  }
  // Asks the queue to give back the memory it grew to during a burst.
  if (parked_order_.empty()) parked_order_.shrink_to_fit();
  return dropped;
}

std::optional<std::chrono::steady_clock::time_point> ServerState::oldest_parked() const {
  std::lock_guard guard(pending_lock_);
  // The time may belong to a connection already claimed; the sweep then just removes the stale
  // entry.
  if (parked_order_.empty()) return std::nullopt;
  return parked_order_.front().first;
}

asio::awaitable<void> expire_unclaimed(std::shared_ptr<ServerState> state) {
  zelvane_core::async::steady_timer timer(co_await asio::this_coro::executor);
  const auto claim_timeout = seconds_duration(state->options().timings.claim_timeout_s);
  for (;;) {
    // A connection parked from now on expires no sooner than a full claim timeout away.
    const auto oldest = state->oldest_parked();
    timer.expires_at((oldest ? *oldest : std::chrono::steady_clock::now()) + claim_timeout);
    auto [ec] = co_await timer.async_wait();
    if (ec == asio::error::operation_aborted) co_return;
    const auto parked_before = std::chrono::steady_clock::now() - claim_timeout;
    for (const auto& [id, domain] : state->drop_parked_before(parked_before)) {
      state->log(domain + ": connection " + id.to_string() + " dropped: not accepted in time");
    }
  }
}

void ServerState::add_load(std::uint64_t tunnel_serial, const std::string& domain, TunnelLoad load) {
  std::lock_guard guard(loads_lock_);
  loads_.push_back({tunnel_serial, domain, std::move(load)});
}

void ServerState::remove_load(std::uint64_t tunnel_serial) {
  std::lock_guard guard(loads_lock_);
  std::erase_if(loads_, [&](const LiveLoad& live) { return live.tunnel == tunnel_serial; });
}

std::optional<TunnelLoad> ServerState::load_for(const std::string& domain) const {
  std::lock_guard guard(loads_lock_);
  const auto it =
      std::find_if(loads_.rbegin(), loads_.rend(), [&](const LiveLoad& live) { return live.domain == domain; });
  if (it == loads_.rend()) return std::nullopt;
  return it->load;
}

void ServerState::log(const std::string& line) const {
  // The mutex is static, so lines stay whole even between several ServerState objects.
  static std::mutex write_lock;
  std::lock_guard guard(write_lock);
  // Domains and error texts may come from a peer: no line of theirs may end ours.
  std::fprintf(stderr, "tunnel: %s\n", log_escape(line).c_str());
  std::fflush(stderr);
}

}  // namespace tunnel
}  // namespace devserver
