// proxy: joins two streams, copying bytes both ways until one direction ends.
// Each direction waits for its source to become readable before it takes its
// 8192-byte buffer, so an idle connection holds no copy buffers at all.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <memory>
#include <variant>

#include "dravik_lib/error.hpp"
#include "dravik_lib/shared/delimited.hpp"
#include "dravik_lib/shared/tls_stream.hpp"
#include "zelvane_core/async.hpp"

namespace dravik_lib::shared {

// Bytes copied per read, per direction.
inline constexpr std::size_t k_copy_buffer_size = 8192;

// Waits until `stream` has something to read (or has failed).
inline boost::asio::awaitable<boost::system::error_code> wait_readable(TlsStream& stream) {
  auto [ec] = co_await stream.async_wait_readable(zelvane_core::async::use_nothrow);
  co_return ec;
}
inline boost::asio::awaitable<boost::system::error_code> wait_readable(boost::asio::ip::tcp::socket& socket) {
  auto [ec] = co_await socket.async_wait(boost::asio::ip::tcp::socket::wait_read, zelvane_core::async::use_nothrow);
  co_return ec;
}

// Closes a stream, ignoring errors.
inline void close_stream(TlsStream& stream) { stream.close(); }
inline void close_stream(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

// The I/O error of a failed copy.
inline error::Error copy_error(const boost::system::error_code& ec) {
  return zelvane_core::error::Error::io(zelvane_core::error::IoError::from_code(ec));
}

// Copies `from` to `to` until `from` ends (success) or either fails.
template <class From, class To>
boost::asio::awaitable<error::Result<void>> transfer(From& from, To& to) {
  for (;;) {
    if (auto ec = co_await wait_readable(from)) co_return std::unexpected(copy_error(ec));
    const auto buffer = std::make_unique_for_overwrite<char[]>(k_copy_buffer_size);
    std::size_t read = k_copy_buffer_size;
    // Keep the buffer while full reads suggest more data is waiting.
    while (read == k_copy_buffer_size) {
      auto [ec, n] = co_await from.async_read_some(boost::asio::buffer(buffer.get(), k_copy_buffer_size),
                                                   zelvane_core::async::use_nothrow);
      if (ec && is_end_of_stream(ec)) co_return error::Result<void>{};
      if (ec) co_return std::unexpected(copy_error(ec));
      auto [write_ec, written] =
          co_await boost::asio::async_write(to, boost::asio::buffer(buffer.get(), n), zelvane_core::async::use_nothrow);
      if (write_ec) co_return std::unexpected(copy_error(write_ec));
      read = n;
    }
  }
}

// Copies both ways at once; as soon as either direction finishes (its source
// ended, or an I/O error) the other is stopped, both streams are closed and
// that direction's result is returned.
template <class Local, class Server>
boost::asio::awaitable<error::Result<void>> proxy(Local local, Server server) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto outcome = co_await (transfer(local, server) || transfer(server, local));
  close_stream(local);
  close_stream(server);
  co_return std::visit([](auto& result) { return std::move(result); }, outcome);
}

}  // namespace dravik_lib::shared
