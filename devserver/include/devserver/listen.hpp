// Listening TCP sockets for the devserver's servers and the loop that accepts
// their connections.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace devserver {

// A socket listening on `address`:`port` (0: any free port), with address
// reuse, or why it could not be opened: "invalid address A: …" or
// "cannot listen on A:P: …". An address that is not loopback is allowed, with
// a warning on stderr: the server is then reachable from other machines.
std::expected<boost::asio::ip::tcp::acceptor, std::string> listen_on(boost::asio::io_context& io,
                                                                     const std::string& address, std::uint16_t port);

// Serves one accepted connection.
using ServeConnection = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;
// Hears why an accept failed, before the pause.
using AcceptFailed = std::function<void(const boost::system::error_code&)>;

// Accepts connections until the acceptor is closed and runs `serve` for each
// on a strand of its own. When the system refuses a connection (out of
// descriptors, say) it tells `failed` (when given) and pauses briefly instead
// of spinning.
boost::asio::awaitable<void> accept_connections(boost::asio::ip::tcp::acceptor acceptor, ServeConnection serve,
                                                AcceptFailed failed = {});

}  // namespace devserver
