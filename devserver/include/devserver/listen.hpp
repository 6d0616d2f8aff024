// Listening TCP sockets for the devserver's servers.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <string>

namespace devserver {

// A socket listening on `address`:`port` (0: any free port), with address
// reuse, or why it could not be opened: "invalid address A: …" or
// "cannot listen on A:P: …".
std::expected<boost::asio::ip::tcp::acceptor, std::string> listen_on(boost::asio::io_context& io,
                                                                      const std::string& address, std::uint16_t port);

}  // namespace devserver
