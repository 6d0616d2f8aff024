// TCP connections by host text and port: IP literals directly, names through
// the system resolver on the blocking pool; every address is tried in turn.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "dravik_lib/options.hpp"
#include "zelvane_core/error.hpp"

namespace dravik_lib::client {

// The addresses of `host` (an IP literal, optionally in brackets, or a name).
boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, zelvane_core::error::IoError>>
resolve(std::string host, std::uint16_t port);

// Connects to the first address that accepts; when all fail, the last failure
// counts; no address at all is "could not resolve to any address".
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, zelvane_core::error::IoError>> connect_tcp(
    std::string host, std::uint16_t port);

// connect_tcp as a dialer: the direct connection.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, DialError>> direct(std::string host,
                                                                                      std::uint16_t port);

// The one dial with a deadline, for the tunnel server and the local service
// alike: `dial` (or connect_tcp when empty) under `limit`; the limit passing
// is a timed-out error whose text is "deadline has elapsed".
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, DialError>> dial_within(
    const Dialer& dial, std::string host, std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace dravik_lib::client
