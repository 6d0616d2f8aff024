// Listening TCP sockets for the devserver's servers and the loop that accepts
// their connections.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <string>

#include "zelvane_core/http_server.hpp"

namespace devserver {

// A socket listening on `address`:`port` (0: any free port), with address
// reuse, or why it could not be opened: "invalid address A: …" or
// "cannot listen on A:P: …". An address that is not loopback is allowed, with
// a warning on stderr: the server is then reachable from other machines.
std::expected<boost::asio::ip::tcp::acceptor, std::string> listen_on(boost::asio::io_context& io,
                                                                     const std::string& address, std::uint16_t port);

// The accept loop shared with every server of the program: it runs `serve`
// for each connection on a strand of its own and pauses briefly after a
// refused accept (out of descriptors, say), telling `failed` first.
using zelvane_core::http_server::accept_connections;
using zelvane_core::http_server::AcceptFailed;
using zelvane_core::http_server::ServeConnection;

}  // namespace devserver
