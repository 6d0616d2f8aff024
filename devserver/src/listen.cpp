// Listening sockets, the warning for addresses other machines can reach, and
// the accept loop shared by the HTTP API, the front door and the tunnel server.
#include "devserver/listen.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdio>

#include "zelvane_core/async.hpp"

namespace devserver {
namespace {
// Pause before accepting again after the system refused a connection.
constexpr std::chrono::milliseconds k_accept_backoff{100};
}  // namespace

std::expected<boost::asio::ip::tcp::acceptor, std::string> listen_on(boost::asio::io_context& io,
                                                                     const std::string& address, std::uint16_t port) {
  using boost::asio::ip::tcp;
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(address, ec);
  if (ec) return std::unexpected(fmt::format("invalid address {}: {}", address, ec.message()));
  const tcp::endpoint endpoint(ip, port);
  tcp::acceptor acceptor(io);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(fmt::format("cannot listen on {}:{}: {}", address, port, ec.message()));
  if (!ip.is_loopback()) {
    // The devserver has test accounts and approves logins from a web page: it
    // is meant for this machine only.
    const auto bound = acceptor.local_endpoint(ec);
    std::fputs(fmt::format("zelvane-devserver: warning: listening on {}:{}, which is not a loopback address; "
                           "other machines can reach this server\n",
                           address, ec ? port : bound.port())
                   .c_str(),
               stderr);
  }
  return acceptor;
}

boost::asio::awaitable<void> accept_connections(boost::asio::ip::tcp::acceptor acceptor, ServeConnection serve,
                                                AcceptFailed failed) {
  namespace asio = boost::asio;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(zelvane_core::async::use_nothrow);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      if (failed) failed(ec);
      asio::steady_timer backoff(acceptor.get_executor(), k_accept_backoff);
      co_await backoff.async_wait(zelvane_core::async::use_nothrow);
      continue;
    }
    auto strand = asio::make_strand(acceptor.get_executor());
    asio::co_spawn(strand, serve(std::move(socket)), asio::detached);
  }
}

}  // namespace devserver
