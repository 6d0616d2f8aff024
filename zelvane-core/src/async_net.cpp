// Draining a socket before it is closed.
#include "zelvane_core/async_net.hpp"

#include "zelvane_core/async_deadline.hpp"

namespace zelvane_core::async {

boost::asio::awaitable<void> drain_and_close(boost::asio::ip::tcp::socket& socket,
                                             std::chrono::steady_clock::duration limit) {
  boost::system::error_code ignored;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  auto drain = [](boost::asio::ip::tcp::socket& source) -> asio::awaitable<void> {
    char sink[512];
    for (;;) {
      auto [ec, n] = co_await source.async_read_some(asio::buffer(sink), use_nothrow);
      if (ec) co_return;
    }
  };
  co_await with_deadline(drain(socket), limit);
  socket.close(ignored);
}

}  // namespace zelvane_core::async
