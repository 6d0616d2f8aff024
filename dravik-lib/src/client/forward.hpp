// The set-up of one forwarded connection: its TLS connection to the server,
// the challenge, Accept, and the local connect, run while the server side is
// set up; and how a forwarded connection's end is reported (diagnostic event,
// observer, counted bytes).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "context.hpp"
#include "dravik_lib/observer.hpp"
#include "dravik_lib/shared/delimited.hpp"
#include "dravik_lib/shared/proxy.hpp"
#include "dravik_lib/shared/tls_stream.hpp"
#include "dravik_lib/shared/uuid.hpp"

namespace dravik_lib::client {

// A forwarded connection ready for copying, or, for a refused one, claimed
// with Accept and nothing more.
struct Prepared {
  Prepared(std::optional<boost::asio::ip::tcp::socket> local_socket, shared::TlsStream server_stream)
      : local(std::move(local_socket)), server(std::move(server_stream)) {}
  std::optional<boost::asio::ip::tcp::socket> local;  // empty when refused
  shared::TlsStream server;
};

// A set-up that failed, and on which side.
struct SetupFailure {
  error::Error error;
  ConnectionResult result;
};

using SetUp = std::expected<Prepared, SetupFailure>;

// Sets up forwarded connection `id`, on `warm` (a connection opened ahead)
// when given; with `refuse`, claims it without a local connect. When the
// server side fails, the local connect is cancelled at once.
// (The optional only makes the result default-constructible, as co_spawn requires.)
boost::asio::awaitable<std::optional<SetUp>> set_up_connection(
    ContextPtr context, shared::Uuid id, bool refuse,
    std::optional<shared::Delimited<shared::TlsStream>> warm = std::nullopt);

// A forwarded connection's peers are checked once bytes wait for them: one
// that answers nothing for the keepalive bound is gone.
shared::ProxyLimits join_limits(const Client::Context& context);

// Tells the observer how a connection ended, with its times and bytes.
struct EndReport {
  std::shared_ptr<ConnectionObserver> observer;
  std::string id;
  std::chrono::system_clock::time_point started;
  std::chrono::steady_clock::time_point steady_started;

  void operator()(ConnectionResult result, const error::Result<void>& outcome, std::uint64_t in,
                  std::uint64_t out) const;
};

// The bytes of a joined connection's counted local socket, which is closed.
std::pair<std::uint64_t, std::uint64_t> finish_counting(const std::shared_ptr<Stats>& stats, int counted_fd);

// How a forwarded connection ended, as a diagnostic event.
void report_exit(const std::string& id_text, const error::Result<void>& result);

}  // namespace dravik_lib::client
