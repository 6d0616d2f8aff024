// The tunnel server: its listener on tunnel_address:tunnel_port, the state its
// connections share, and the public connections that wait for their Accept.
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

namespace devserver {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<void> accept_loop(std::shared_ptr<tunnel::ServerState> state, tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(zelvane_core::async::use_nothrow);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      state->log("accept failed: " + ec.message());
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(zelvane_core::async::use_nothrow);
      continue;
    }
    auto strand = asio::make_strand(acceptor.get_executor());
    asio::co_spawn(strand, tunnel::serve_connection(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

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
  asio::co_spawn(io, accept_loop(state, std::move(*acceptor)), asio::detached);
  return {};
}

namespace tunnel {

ServerState::ServerState(const Services& services)
    : options_(services.options), config_(services.config), registry_(services.tunnels) {
  if (options_.tunnel_secret) authenticator_.emplace(*options_.tunnel_secret);
  challenges_ = authenticator_.has_value() || options_.faults.has_tunnel("challenge");
}

void ServerState::park(const dravik_lib::shared::Uuid& id, PendingConnection connection) {
  std::lock_guard guard(pending_lock_);
  pending_.insert_or_assign(id, std::move(connection));
}

std::optional<PendingConnection> ServerState::claim(const dravik_lib::shared::Uuid& id) {
  std::lock_guard guard(pending_lock_);
  const auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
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
  std::erase_if(pending_, [&](const auto& entry) { return entry.second.tunnel == tunnel_serial; });
}

void ServerState::log(const std::string& line) const {
  static std::mutex write_lock;
  std::lock_guard guard(write_lock);
  // Domains and error texts may come from a peer: no line of theirs may end ours.
  std::fprintf(stderr, "tunnel: %s\n", log_escape(line).c_str());
  std::fflush(stderr);
}

}  // namespace tunnel
}  // namespace devserver
