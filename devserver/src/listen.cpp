// Listening sockets with the warning for addresses other machines can reach;
// the accept loop is the shared server's.
#include "devserver/listen.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "zelvane_core/http_server.hpp"

namespace devserver {

std::expected<boost::asio::ip::tcp::acceptor, std::string> listen_on(boost::asio::io_context& io,
                                                                     const std::string& address, std::uint16_t port) {
  auto acceptor = zelvane_core::http_server::listen_on(io.get_executor(), address, port);
  if (!acceptor) return acceptor;
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(address, ec);
  if (!ec && !ip.is_loopback()) {
    // The devserver has test accounts and approves logins from a web page: it
    // is meant for this machine only.
    const auto bound = acceptor->local_endpoint(ec);
    std::fputs(fmt::format("zelvane-devserver: warning: listening on {}:{}, which is not a loopback address; "
                           "other machines can reach this server\n",
                           address, ec ? port : bound.port())
                   .c_str(),
               stderr);
  }
  return acceptor;
}

}  // namespace devserver
