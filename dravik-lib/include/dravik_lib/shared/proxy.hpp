// proxy: joins two streams, copying bytes both ways until one direction ends.
//
// Built for throughput and for many idle connections. Each direction copies
// with non-blocking reads and writes for as long as they make progress, and
// goes to the reactor only when its source has nothing or its destination is
// full: a busy connection costs a read and a write per chunk and no hand-off
// between threads. A direction holds its 8192-byte buffer only while it copies
// and gives it back when its source runs dry, and the whole join is one small
// object driven by completion handlers, without coroutine frames.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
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
// Chunks one direction copies before it lets other work on its thread run.
inline constexpr int k_chunks_per_turn = 32;

using CopyStep = TlsStream::Step;

// One non-blocking read or write on either kind of stream.
inline CopyStep try_read_some(TlsStream& stream, void* data, std::size_t size) {
  return stream.try_read_some(data, size);
}
inline CopyStep try_write_some(TlsStream& stream, const void* data, std::size_t size) {
  return stream.try_write_some(data, size);
}
inline CopyStep tcp_step(const boost::system::error_code& ec, std::size_t bytes, TlsStream::Need need) {
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) return {need, {}, 0};
  return {TlsStream::Need::nothing, ec, bytes};
}
inline CopyStep try_read_some(boost::asio::ip::tcp::socket& socket, void* data, std::size_t size) {
  boost::system::error_code ec;
  const std::size_t n = socket.read_some(boost::asio::buffer(data, size), ec);
  return tcp_step(ec, n, TlsStream::Need::read);
}
inline CopyStep try_write_some(boost::asio::ip::tcp::socket& socket, const void* data, std::size_t size) {
  boost::system::error_code ec;
  const std::size_t n = socket.write_some(boost::asio::buffer(data, size), ec);
  return tcp_step(ec, n, TlsStream::Need::write);
}

// The socket whose readiness a stream waits for.
inline boost::asio::ip::tcp::socket& socket_of(TlsStream& stream) {
  return stream.socket();
}
inline boost::asio::ip::tcp::socket& socket_of(boost::asio::ip::tcp::socket& socket) {
  return socket;
}

// Lets a stream drop what it buffers while it waits for input.
inline void release_while_idle(TlsStream& stream) {
  stream.release_idle_buffers();
}
inline void release_while_idle(boost::asio::ip::tcp::socket&) {}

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
        executor_(boost::asio::get_associated_executor(handler_, local_.get_executor())) {
    boost::system::error_code ignored;
    socket_of(local_).non_blocking(true, ignored);
    socket_of(server_).non_blocking(true, ignored);
  }

  // Never completes inside the initiating call: the first attempts run from the executor.
  void start() {
    boost::asio::post(executor_, [self = this->shared_from_this()] {
      self->copy(self->to_server_);
      self->copy(self->to_local_);
    });
  }

 private:
  struct Direction {
    bool toward_server;
    std::unique_ptr<char[]> buffer;  // only while bytes are being copied
    std::size_t offset = 0;          // bytes of the buffer still to write start here
    std::size_t pending = 0;         // and this many remain
  };

  // Reads and writes while both make progress; waits on the reactor for the
  // stream that would block, or gives other work a turn after a run of chunks.
  void copy(Direction& direction) {
    if (finished_) return;
    for (int chunk = 0; chunk < k_chunks_per_turn; ++chunk) {
      if (direction.pending == 0) {
        if (!direction.buffer) direction.buffer = std::make_unique_for_overwrite<char[]>(k_copy_buffer_size);
        const auto step = direction.toward_server ? try_read_some(local_, direction.buffer.get(), k_copy_buffer_size)
                                                  : try_read_some(server_, direction.buffer.get(), k_copy_buffer_size);
        if (step.need != TlsStream::Need::nothing) {
          direction.buffer.reset();
          if (direction.toward_server) {
            release_while_idle(local_);
            return wait(direction, socket_of(local_), step.need);
          }
          release_while_idle(server_);
          return wait(direction, socket_of(server_), step.need);
        }
        if (step.ec && is_end_of_stream(step.ec)) return finish(error::Result<void>{});
        if (step.ec) return finish(std::unexpected(copy_error(step.ec)));
        direction.offset = 0;
        direction.pending = step.bytes;
      }
      const char* data = direction.buffer.get() + direction.offset;
      const auto step = direction.toward_server ? try_write_some(server_, data, direction.pending)
                                                : try_write_some(local_, data, direction.pending);
      if (step.need != TlsStream::Need::nothing) {
        return wait(direction, direction.toward_server ? socket_of(server_) : socket_of(local_), step.need);
      }
      if (step.ec) return finish(std::unexpected(copy_error(step.ec)));
      direction.offset += step.bytes;
      direction.pending -= step.bytes;
    }
    boost::asio::post(executor_, [self = this->shared_from_this(), &direction] { self->copy(direction); });
  }

  void wait(Direction& direction, boost::asio::ip::tcp::socket& socket, TlsStream::Need need) {
    const auto type = need == TlsStream::Need::read ? boost::asio::ip::tcp::socket::wait_read
                                                    : boost::asio::ip::tcp::socket::wait_write;
    socket.async_wait(type, boost::asio::bind_executor(
                                executor_, [self = this->shared_from_this(), &direction](boost::system::error_code ec) {
                                  if (self->finished_) return;
                                  if (ec) return self->finish(std::unexpected(copy_error(ec)));
                                  self->copy(direction);
                                }));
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
