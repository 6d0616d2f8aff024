// proxy: joins two streams, copying bytes both ways until one direction ends.
//
// Built for many idle connections: each direction waits for its source to
// become readable before it takes its 8192-byte buffer and gives the buffer
// back once the source has nothing more, and the whole join is one small
// object driven by completion handlers, without coroutine frames.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <memory>
#include <utility>

#include "dravik_lib/error.hpp"
#include "dravik_lib/shared/delimited.hpp"
#include "dravik_lib/shared/tls_stream.hpp"
#include "zelvane_core/async.hpp"

namespace dravik_lib::shared {

// Bytes copied per read, per direction.
inline constexpr std::size_t k_copy_buffer_size = 8192;

// Starts waiting until `stream` has something to read; `handler(error_code)`.
template <class Handler>
void start_wait_readable(TlsStream& stream, Handler&& handler) {
  stream.async_wait_readable(std::forward<Handler>(handler));
}
template <class Handler>
void start_wait_readable(boost::asio::ip::tcp::socket& socket, Handler&& handler) {
  socket.async_wait(boost::asio::ip::tcp::socket::wait_read, std::forward<Handler>(handler));
}

// Closes a stream, ignoring errors.
inline void close_stream(TlsStream& stream) {
  stream.close();
}
inline void close_stream(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

// The I/O error of a failed copy.
inline error::Error copy_error(const boost::system::error_code& ec) {
  return zelvane_core::error::Error::io(zelvane_core::error::IoError::from_code(ec));
}

namespace detail {

// The state of one join: both streams, the two directions, and the handler
// that receives the result of the direction that finished first.
template <class Local, class Server, class Handler>
class Pump : public std::enable_shared_from_this<Pump<Local, Server, Handler>> {
 public:
  using Executor = boost::asio::associated_executor_t<Handler, typename Local::executor_type>;

  Pump(Local local, Server server, Handler handler)
      : local_(std::move(local)),
        server_(std::move(server)),
        handler_(std::move(handler)),
        executor_(boost::asio::get_associated_executor(handler_, local_.get_executor())) {}

  void start() {
    wait(to_server_);
    wait(to_local_);
  }

 private:
  struct Direction {
    bool toward_server;
    std::unique_ptr<char[]> buffer;  // only while bytes are being copied
  };

  template <class F>
  auto bound(F f) {
    return boost::asio::bind_executor(executor_, std::move(f));
  }

  void wait(Direction& direction) {
    auto self = this->shared_from_this();
    auto on_ready = bound([self, &direction](boost::system::error_code ec) { self->on_readable(direction, ec); });
    if (direction.toward_server) {
      start_wait_readable(local_, std::move(on_ready));
    } else {
      start_wait_readable(server_, std::move(on_ready));
    }
  }

  void on_readable(Direction& direction, boost::system::error_code ec) {
    if (finished_) return;
    if (ec) return finish(std::unexpected(copy_error(ec)));
    if (!direction.buffer) direction.buffer = std::make_unique_for_overwrite<char[]>(k_copy_buffer_size);
    auto self = this->shared_from_this();
    auto on_read = bound(
        [self, &direction](boost::system::error_code read_ec, std::size_t n) { self->on_read(direction, read_ec, n); });
    const auto buffer = boost::asio::buffer(direction.buffer.get(), k_copy_buffer_size);
    if (direction.toward_server) {
      local_.async_read_some(buffer, std::move(on_read));
    } else {
      server_.async_read_some(buffer, std::move(on_read));
    }
  }

  void on_read(Direction& direction, boost::system::error_code ec, std::size_t n) {
    if (finished_) return;
    if (ec && is_end_of_stream(ec)) return finish(error::Result<void>{});
    if (ec) return finish(std::unexpected(copy_error(ec)));
    auto self = this->shared_from_this();
    auto on_written = bound([self, &direction, n](boost::system::error_code write_ec, std::size_t) {
      self->on_written(direction, write_ec, n);
    });
    const auto buffer = boost::asio::buffer(direction.buffer.get(), n);
    if (direction.toward_server) {
      boost::asio::async_write(server_, buffer, std::move(on_written));
    } else {
      boost::asio::async_write(local_, buffer, std::move(on_written));
    }
  }

  void on_written(Direction& direction, boost::system::error_code ec, std::size_t read) {
    if (finished_) return;
    if (ec) return finish(std::unexpected(copy_error(ec)));
    if (read == k_copy_buffer_size) return on_readable(direction, {});  // a full read: more is probably waiting
    direction.buffer.reset();
    wait(direction);
  }

  // The first direction to finish ends both: closing the streams stops the other one.
  void finish(error::Result<void> result) {
    finished_ = true;
    close_stream(local_);
    close_stream(server_);
    to_server_.buffer.reset();
    to_local_.buffer.reset();
    boost::asio::dispatch(executor_, [handler = std::move(handler_), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
  }

  Local local_;
  Server server_;
  Handler handler_;
  Executor executor_;
  Direction to_server_{true, nullptr};
  Direction to_local_{false, nullptr};
  bool finished_ = false;
};

}  // namespace detail

// Copies both ways at once; as soon as either direction finishes (its source
// ended, or an I/O error) the other is stopped, both streams are closed and
// that direction's result completes the operation.
// Signature: void(error::Result<void>).
template <class Local, class Server, class Token>
auto async_proxy(Local local, Server server, Token&& token) {
  auto initiation = [](auto handler, Local local_stream, Server server_stream) {
    using Handler = std::decay_t<decltype(handler)>;
    auto pump = std::make_shared<detail::Pump<Local, Server, Handler>>(std::move(local_stream),
                                                                       std::move(server_stream), std::move(handler));
    pump->start();
  };
  return boost::asio::async_initiate<Token, void(error::Result<void>)>(initiation, token, std::move(local),
                                                                       std::move(server));
}

// async_proxy for coroutines.
template <class Local, class Server>
boost::asio::awaitable<error::Result<void>> proxy(Local local, Server server) {
  co_return co_await async_proxy(std::move(local), std::move(server), boost::asio::use_awaitable);
}

}  // namespace dravik_lib::shared
