// proxy: joins two streams, copying bytes both ways until both directions end.
//
// A direction whose source ends cleanly passes the end on (close_notify toward
// the server, a TCP half-close toward the local service) while the other
// direction goes on, so a peer that half-closes after its request still gets
// the reply. Only close_notify counts as a clean end of the server stream. An
// error in either direction ends both and resets them, so each peer can tell a
// failure from a clean end. After a clean end the server connection is shut
// down and drained for a bounded time before it is closed: closing with unread
// input would reset it and discard bytes still queued for the peer.
//
// Built for throughput and for many idle connections. Each direction copies
// with non-blocking reads and writes for as long as they make progress, and
// goes to the reactor only when its source has nothing or its destination is
// full: a busy connection costs a read and a write per chunk and no hand-off
// between threads. A direction holds its 16 KiB buffer only while it copies
// and gives it back when its source runs dry, and the whole join is one small
// object driven by completion handlers, without coroutine frames.
//
// Either side may be a TLS stream or a plain TCP socket. A join may be given an
// idle limit: when no bytes have moved either way for that long, both streams
// are closed and the join completes with a timeout error.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include "dravik_lib/error.hpp"
#include "dravik_lib/shared/delimited.hpp"
#include "dravik_lib/shared/tls_stream.hpp"
#include "zelvane_core/async.hpp"

namespace dravik_lib::shared {

// Bytes copied per read, per direction: one full TLS record (16 KiB), so a
// busy direction makes half the reads, writes and records of an 8 KiB copy.
// Held only while copying, so an idle connection does not pay for it.
inline constexpr std::size_t k_copy_buffer_size = 16384;
// Chunks one direction copies before it lets other work on its thread run.
inline constexpr int k_chunks_per_turn = 32;
// How long a cleanly ended server connection is drained before it is closed.
inline constexpr std::chrono::milliseconds k_close_drain_limit{2000};

// Limits of one join.
struct ProxyLimits {
  // Both streams are closed after this long without a byte either way; zero: never.
  std::chrono::steady_clock::duration idle{};
};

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

// Closes a stream after a failure so that its peer sees a reset, not a clean end.
inline void abort_stream(TlsStream& stream) {
  stream.abort();
}
inline void abort_stream(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  if (socket.is_open()) socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

// Sends what a stream has queued; a plain socket queues nothing.
inline CopyStep try_flush(TlsStream& stream) {
  return stream.try_flush();
}
inline CopyStep try_flush(boost::asio::ip::tcp::socket&) {
  return {};
}

// Passes an end of stream on: close_notify on TLS, a half-close on TCP.
inline CopyStep try_shutdown_send(TlsStream& stream) {
  return stream.try_shutdown_send();
}
inline CopyStep try_shutdown_send(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  return {TlsStream::Need::nothing, ec, 0};
}

// Makes a stream report an end without close_notify as an error.
inline void require_clean_end(TlsStream& stream) {
  stream.require_close_notify();
}
inline void require_clean_end(boost::asio::ip::tcp::socket&) {}

// The I/O error of a failed copy.
inline error::Error copy_error(const boost::system::error_code& ec) {
  return zelvane_core::error::Error::io(zelvane_core::error::IoError::from_code(ec));
}

namespace detail {

// The state of one join: both streams, the two directions, and the handler
// that receives the result once both directions have ended or one failed.
template <class Local, class Server, class Handler>
class Pump : public std::enable_shared_from_this<Pump<Local, Server, Handler>> {
 public:
  using Executor = boost::asio::associated_executor_t<Handler, typename Local::executor_type>;

  Pump(Local local, Server server, ProxyLimits limits, Handler handler)
      : local_(std::move(local)),
        server_(std::move(server)),
        handler_(std::move(handler)),
        executor_(boost::asio::get_associated_executor(handler_, local_.get_executor())),
        idle_limit_(limits.idle) {
    boost::system::error_code ignored;
    socket_of(local_).non_blocking(true, ignored);
    socket_of(server_).non_blocking(true, ignored);
    require_clean_end(server_);
  }

  // Never completes inside the initiating call: the first attempts run from the executor.
  // A cancellation of the handler's slot (emitted on the executor) ends both
  // streams at once, as a failure does.
  void start() {
    auto slot = boost::asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) {
      slot.assign([weak = this->weak_from_this()](boost::asio::cancellation_type) {
        // Posted: the failure clears the slot, which must not happen inside its own handler.
        if (auto self = weak.lock()) {
          boost::asio::post(self->executor_, [self] {
            if (!self->finished_) self->fail(boost::asio::error::operation_aborted);
          });
        }
      });
    }
    boost::asio::post(executor_, [self = this->shared_from_this()] {
      if (self->idle_limit_ > std::chrono::steady_clock::duration::zero()) {
        self->last_progress_ = std::chrono::steady_clock::now();
        self->idle_timer_ = std::make_unique<boost::asio::steady_timer>(self->executor_);
        self->watch_idle(self->last_progress_ + self->idle_limit_);
      }
      self->copy(self->to_server_);
      self->copy(self->to_local_);
    });
  }

 private:
  enum class Stage { copying, ending, ended };

  struct Direction {
    bool toward_server;
    Stage stage = Stage::copying;
    std::unique_ptr<char[]> buffer = nullptr;  // only while bytes are being copied
    std::size_t offset = 0;                    // bytes of the buffer still to write start here
    std::size_t pending = 0;                   // and this many remain
  };

  // Reads and writes while both make progress; waits on the reactor for the
  // stream that would block, or gives other work a turn after a run of chunks.
  void copy(Direction& direction) {
    if (finished_) return;
    for (int chunk = 0; chunk < k_chunks_per_turn; ++chunk) {
      if (direction.stage == Stage::ending) return pass_end_on(direction);
      if (direction.stage == Stage::ended) return;
      if (direction.pending == 0) {
        if (direction.toward_server) {
          // Bytes the server stream still queues go first: reading more only
          // once they are out keeps the queue to one record (backpressure).
          const auto flushed = try_flush(server_);
          if (flushed.ec) return fail(flushed.ec);
          if (flushed.need != TlsStream::Need::nothing) return wait(direction, socket_of(server_), flushed.need);
        }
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
        if (step.ec == boost::asio::error::eof) {
          direction.buffer.reset();
          direction.stage = Stage::ending;
          continue;
        }
        if (step.ec) return fail(step.ec);
        if (idle_timer_) last_progress_ = std::chrono::steady_clock::now();
        direction.offset = 0;
        direction.pending = step.bytes;
      }
      const char* data = direction.buffer.get() + direction.offset;
      const auto step = direction.toward_server ? try_write_some(server_, data, direction.pending)
                                                : try_write_some(local_, data, direction.pending);
      if (step.need != TlsStream::Need::nothing) {
        return wait(direction, direction.toward_server ? socket_of(server_) : socket_of(local_), step.need);
      }
      if (step.ec) return fail(step.ec);
      direction.offset += step.bytes;
      direction.pending -= step.bytes;
    }
    boost::asio::post(executor_, [self = this->shared_from_this(), &direction] { self->copy(direction); });
  }

  // The direction's source ended cleanly: ends the destination's sending side
  // and, once both directions have ended, the join.
  void pass_end_on(Direction& direction) {
    const auto step = direction.toward_server ? try_shutdown_send(server_) : try_shutdown_send(local_);
    if (step.ec) return fail(step.ec);
    if (step.need != TlsStream::Need::nothing) {
      return wait(direction, direction.toward_server ? socket_of(server_) : socket_of(local_), step.need);
    }
    direction.stage = Stage::ended;
    if (to_server_.stage == Stage::ended && to_local_.stage == Stage::ended) finish_cleanly();
  }

  void wait(Direction& direction, boost::asio::ip::tcp::socket& socket, TlsStream::Need need) {
    const auto type = need == TlsStream::Need::read ? boost::asio::ip::tcp::socket::wait_read
                                                    : boost::asio::ip::tcp::socket::wait_write;
    socket.async_wait(type, boost::asio::bind_executor(
                                executor_, [self = this->shared_from_this(), &direction](boost::system::error_code ec) {
                                  if (self->finished_) return;
                                  if (ec) return self->fail(ec);
                                  self->copy(direction);
                                }));
  }

  // Both directions ended cleanly: both ends were passed on, so the local
  // connection has nothing left to say and closes; the server connection is
  // drained first.
  void finish_cleanly() {
    finished_ = true;
    close_stream(local_);
    boost::system::error_code ignored;
    socket_of(server_).shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    drain_timer_ = std::make_unique<boost::asio::steady_timer>(executor_, k_close_drain_limit);
    drain_timer_->async_wait(boost::asio::bind_executor(
        executor_, [self = this->shared_from_this()](boost::system::error_code) { self->stop_draining(); }));
    drain();
    complete(error::Result<void>{});
  }

  // Reads and discards until the server's end of stream, so that closing sends no reset.
  void drain() {
    auto& socket = socket_of(server_);
    char sink[512];
    for (;;) {
      boost::system::error_code ec;
      socket.read_some(boost::asio::buffer(sink), ec);
      if (!ec) continue;
      if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) break;
      return stop_draining();
    }
    socket.async_wait(
        boost::asio::ip::tcp::socket::wait_read,
        boost::asio::bind_executor(executor_, [self = this->shared_from_this()](boost::system::error_code ec) {
          if (ec || self->drained_) return self->stop_draining();
          self->drain();
        }));
  }

  void stop_draining() {
    if (drained_) return;
    drained_ = true;
    boost::system::error_code ignored;
    socket_of(server_).close(ignored);
    if (drain_timer_) drain_timer_->cancel();
  }

  // Sleeps until `deadline`, then closes the join if nothing was read since
  // the limit began; otherwise waits for the limit counted from the last read.
  // One timer per join, re-armed once per limit rather than once per read.
  void watch_idle(std::chrono::steady_clock::time_point deadline) {
    idle_timer_->expires_at(deadline);
    idle_timer_->async_wait(
        boost::asio::bind_executor(executor_, [self = this->shared_from_this()](boost::system::error_code ec) {
          if (ec || self->finished_) return;
          const auto due = self->last_progress_ + self->idle_limit_;
          if (std::chrono::steady_clock::now() < due) return self->watch_idle(due);
          self->expire();
        }));
  }

  // Nothing moved for the idle limit: both ends close, without a reset, since
  // neither peer did anything wrong.
  void expire() {
    finished_ = true;
    close_stream(local_);
    close_stream(server_);
    complete(std::unexpected(error::Error(zelvane_core::error::Error::timeout(), error::Cause::timeout)));
  }

  // A direction failed: ends both at once.
  void fail(const boost::system::error_code& ec) {
    finished_ = true;
    abort_stream(local_);
    abort_stream(server_);
    complete(std::unexpected(copy_error(ec)));
  }

  void complete(error::Result<void> result) {
    if (auto slot = boost::asio::get_associated_cancellation_slot(handler_); slot.is_connected()) slot.clear();
    to_server_.buffer.reset();
    to_local_.buffer.reset();
    if (idle_timer_) idle_timer_->cancel();
    boost::asio::dispatch(executor_, [handler = std::move(handler_), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
  }

  Local local_;
  Server server_;
  Handler handler_;
  Executor executor_;
  Direction to_server_{.toward_server = true};
  Direction to_local_{.toward_server = false};
  std::unique_ptr<boost::asio::steady_timer> drain_timer_;  // only while draining
  std::chrono::steady_clock::duration idle_limit_;
  std::unique_ptr<boost::asio::steady_timer> idle_timer_;  // only with an idle limit
  std::chrono::steady_clock::time_point last_progress_{};
  bool finished_ = false;
  bool drained_ = false;
};

}  // namespace detail

// Copies both ways at once. A direction whose source ends cleanly passes the
// end on to its destination and the other direction goes on; the operation
// completes with success once both have ended, or with the first I/O error,
// which ends both at once. The streams are closed either way.
// Signature: void(error::Result<void>).
template <class Local, class Server, class Token>
auto async_proxy(Local local, Server server, ProxyLimits limits, Token&& token) {
  auto initiation = [](auto handler, Local local_stream, Server server_stream, ProxyLimits join_limits) {
    using Handler = std::decay_t<decltype(handler)>;
    auto pump = std::make_shared<detail::Pump<Local, Server, Handler>>(
        std::move(local_stream), std::move(server_stream), join_limits, std::move(handler));
    pump->start();
  };
  return boost::asio::async_initiate<Token, void(error::Result<void>)>(initiation, token, std::move(local),
                                                                       std::move(server), limits);
}

// async_proxy without limits.
template <class Local, class Server, class Token>
auto async_proxy(Local local, Server server, Token&& token) {
  return async_proxy(std::move(local), std::move(server), ProxyLimits{}, std::forward<Token>(token));
}

// async_proxy for coroutines.
template <class Local, class Server>
boost::asio::awaitable<error::Result<void>> proxy(Local local, Server server, ProxyLimits limits = {}) {
  co_return co_await async_proxy(std::move(local), std::move(server), limits, boost::asio::use_awaitable);
}

}  // namespace dravik_lib::shared
