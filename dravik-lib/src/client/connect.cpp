// Name resolution and sequential connection attempts.
#include "connect.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <memory>

#include "zelvane_core/async.hpp"
#include "zelvane_core/async_deadline.hpp"
#include "zelvane_core/async_net.hpp"
#include "zelvane_core/authority.hpp"

namespace dravik_lib::client {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using zelvane_core::error::IoError;

using Resolved = std::expected<std::vector<tcp::endpoint>, IoError>;

// getaddrinfo, run on the blocking pool.
Resolved lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  // Accepts both IPv4 and IPv6 results. Fixing the socket type below keeps an address from being
  // listed once per type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    // getaddrinfo has its own error codes, and errno holds the cause only for EAI_SYSTEM. Other
    // codes, or an errno of 0, fall through to the resolver's text.
    const int err = rc == EAI_SYSTEM ? errno : 0;
    if (err != 0) return std::unexpected(IoError::from_errno(err));
    return std::unexpected(IoError::with_text(
        std::errc::host_unreachable, std::string("failed to lookup address information: ") + ::gai_strerror(rc)));
  }
  // Frees the whole list on every way out from here, including an exception while the vector
  // grows.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
  std::vector<tcp::endpoint> endpoints;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    tcp::endpoint endpoint;
    // Guards the memcpy below: an address larger than the endpoint's storage is skipped, not cut
    // short.
    if (entry->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoint.resize(entry->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  return endpoints;
}

}  // namespace

asio::awaitable<std::expected<tcp::socket, DialError>> direct(std::string host, std::uint16_t port) {
  auto socket = co_await connect_tcp(std::move(host), port);
  if (!socket) co_return std::unexpected(DialError{std::move(socket.error()), false, std::nullopt});
  co_return std::move(*socket);
}

asio::awaitable<Resolved> resolve(std::string host, std::uint16_t port) {
  const std::string literal(zelvane_core::authority::strip_brackets(host));
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(literal, ec);
  if (!ec) co_return Resolved(std::vector<tcp::endpoint>{tcp::endpoint(address, port)});
  auto work = [host, port] { return lookup(host, port); };
  co_return co_await zelvane_core::async::run_blocking(std::move(work));
}

asio::awaitable<std::expected<tcp::socket, IoError>> connect_tcp(std::string host, std::uint16_t port) {
  auto endpoints = co_await resolve(host, port);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
  if (endpoints->empty()) {
    co_return std::unexpected(IoError::with_text(std::errc::invalid_argument, "could not resolve to any address"));
  }
  zelvane_core::async::tcp_socket socket(co_await asio::this_coro::executor);
  boost::system::error_code last;
  for (const auto& endpoint : *endpoints) {
    boost::system::error_code ignored;
    socket.close(ignored);
    auto [ec] = co_await socket.async_connect(endpoint);
    if (!ec) co_return tcp::socket(std::move(socket));
    last = ec;
  }
  co_return std::unexpected(IoError::from_code(last));
}

asio::awaitable<std::expected<tcp::socket, DialError>> dial_within(const Dialer& dial, std::string host,
                                                                   std::uint16_t port,
                                                                   std::chrono::milliseconds limit) {
  auto attempt = dial ? dial(std::move(host), port) : direct(std::move(host), port);
  auto outcome = co_await zelvane_core::async::with_deadline(std::move(attempt), limit);
  if (!outcome)
    co_return std::unexpected(
        DialError{IoError::with_text(std::errc::timed_out, "deadline has elapsed"), false, std::nullopt});
  co_return std::move(*outcome);
}

void apply_keepalive(tcp::socket& socket, const Keepalive& keepalive) {
  shared::apply_keepalive(socket.native_handle(), keepalive);
}

void apply_control_timeouts(tcp::socket& socket, const Keepalive& keepalive) {
  shared::apply_keepalive(socket.native_handle(), keepalive);
  // With unacknowledged bytes in flight keepalive does not probe and the
  // retransmission timer would take the kernel's 15 minutes.
  shared::apply_user_timeout(socket.native_handle(), keepalive.bound());
}

}  // namespace dravik_lib::client
