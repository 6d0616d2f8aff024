// The wait for a TLS connection's first message, and the limits on warm
// connections: forwarded connections a client opens ahead of its visitors,
// which wait (TLS done, challenge answered) until a Connection gives them an
// Accept to send.
#include <cmath>

#include "devserver/tunnel_server.hpp"
#include "zelvane_core/async_deadline.hpp"

namespace devserver::tunnel {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using dravik_lib::shared::ClientMessage;
using Framed = dravik_lib::shared::ServerDelimited<dravik_lib::shared::TlsStream>;
using Outcome = dravik_lib::error::Result<std::optional<ClientMessage>>;

// A connection past a warm cap still gets this long for its first message, so
// a Hello or an Accept that follows its handshake at once is served as before.
constexpr std::chrono::milliseconds k_over_cap_grace{1000};

// The next message within `limit`; nullopt when the limit passed first.
awaitable<std::optional<Outcome>> receive_within(Framed& framed, std::chrono::steady_clock::duration limit) {
  auto outcome = co_await zelvane_core::async::with_deadline(framed.recv_message(), limit);
  if (!outcome) co_return std::nullopt;
  co_return std::move(*outcome);
}

std::string seconds_text(double seconds) {
  if (seconds == std::floor(seconds)) return std::to_string(static_cast<long long>(seconds)) + " s";
  auto text = std::to_string(seconds);
  text.erase(text.find_last_not_of('0') + 1);
  return text + " s";
}

// Why one more warm connection does not fit, or empty when it does.
std::string over_cap(const Options& options, const TunnelLoad& load) {
  if (load.warm->load() > options.max_warm_per_tunnel) {
    return std::to_string(options.max_warm_per_tunnel) + " waiting already (--max-warm-per-tunnel)";
  }
  if (load.connections->load() > options.max_tunnel_connections) {
    return std::to_string(options.max_tunnel_connections) + " connections already (--max-tunnel-connections)";
  }
  return {};
}

}  // namespace

awaitable<Outcome> first_message(std::shared_ptr<ServerState> state, Framed& framed, const std::string& peer) {
  SSL* ssl = framed.stream().native_handle();
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  const std::string domain = sni != nullptr ? sni : "";
  // Only a connection that may claim the tunnel's visitors waits as a warm one.
  std::optional<TunnelLoad> load;
  if (!domain.empty() && certificate_names(SSL_get0_peer_certificate(ssl), domain)) load = state->load_for(domain);
  if (!load) co_return co_await framed.recv_timeout();

  std::optional<ConnectionSlot> warm_slot(std::in_place, load->warm);
  std::optional<ConnectionSlot> connection_slot(std::in_place, load->connections);
  const std::string refusal = over_cap(state->options(), *load);
  std::chrono::steady_clock::duration limit = seconds_duration(state->options().warm_idle_timeout_s);
  if (!refusal.empty()) {
    warm_slot.reset();
    connection_slot.reset();
    limit = k_over_cap_grace;
  }
  auto received = co_await receive_within(framed, limit);
  if (received) co_return std::move(*received);
  const std::string why = refusal.empty() ? "no Accept within " + seconds_text(state->options().warm_idle_timeout_s) +
                                                " (--warm-idle-timeout)"
                                          : refusal;
  state->log(domain + ": warm connection from " + peer + " closed: " + why);
  framed.stream().close();
  co_return std::optional<ClientMessage>{};
}

}  // namespace devserver::tunnel
