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
//
// A join may also hold the local peer to a least sending rate while the server
// side is silent (the slow-request defence of HTTP servers, as a minimum rate
// after a grace period): from the local peer's first bytes after the server
// side's last ones, the time its reads spend waiting for more may not pass the
// grace plus one second per `bytes_per_second` bytes it sent since. It is
// checked as its bytes arrive, so a peer that sent its request and waits for
// the answer, or that sends nothing at all, is never closed by it (the idle
// limit covers that), and time spent waiting for the server side to take bytes
// does not count. A peer past it is reset on both sides and the join fails
// with a timeout cause whose text says so.
//
// A slow or paused reader is a living peer and is never timed out. A join
// given a dead-peer limit watches its sockets while bytes wait for a peer (a
// timer only then, none on an idle join): a peer that answered nothing, not
// even the kernel's window probes, for that long is gone and the join fails
// (tcp_liveness.hpp). A reset or broken pipe after every byte reached its
// destination (each side's TCP acknowledged all of it) is how some peers close
// and is not reported as a failure; one that cost bytes is.
#pragma once

#include <algorithm>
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
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "dravik_lib/error.hpp"
#include "dravik_lib/shared/delimited.hpp"
#include "dravik_lib/shared/tcp_liveness.hpp"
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
  // A peer that acknowledged nothing and answered no probe for this long while
  // bytes waited for it is gone; zero: left to the sockets' keepalive.
  std::chrono::steady_clock::duration dead_peer{};
  // The local peer's least sending rate while the server side sends nothing
  // (see above); zero bytes_per_second: no such rule.
  struct MinRate {
    std::uint64_t bytes_per_second = 0;
    std::chrono::steady_clock::duration grace{};
  };
  MinRate local_min_rate{};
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

// True while a stream holds written bytes that its socket has not taken.
inline bool has_queued_output(TlsStream& stream) {
  return stream.has_pending_output();
}
inline bool has_queued_output(boost::asio::ip::tcp::socket&) {
  return false;
}

// Bytes a stream's socket has taken: all of a TLS stream's records, or what
// was written to a plain socket (`written`, counted by the caller).
inline std::uint64_t socket_bytes_sent(TlsStream& stream, std::uint64_t) {
  return stream.bytes_sent();
}
inline std::uint64_t socket_bytes_sent(boost::asio::ip::tcp::socket&, std::uint64_t written) {
  return written;
}

// The peer closed its end abruptly: the error says nothing yet about lost bytes.
inline bool is_abrupt_close(const boost::system::error_code& ec) {
  return ec == boost::asio::error::connection_reset || ec == boost::asio::error::broken_pipe ||
         ec == boost::asio::error::not_connected;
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
  return error::Error(zelvane_core::error::Error::io(zelvane_core::error::IoError::from_code(ec)),
                      error::Cause::network);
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
        idle_limit_(limits.idle),
        dead_peer_limit_(std::chrono::duration_cast<std::chrono::milliseconds>(limits.dead_peer)),
        min_rate_(limits.local_min_rate) {
    boost::system::error_code ignored;
    socket_of(local_).non_blocking(true, ignored);
    socket_of(server_).non_blocking(true, ignored);
    require_clean_end(server_);
    local_start_ = {tcp_delivery(socket_of(local_).native_handle()), socket_bytes_sent(local_, 0)};
    server_start_ = {tcp_delivery(socket_of(server_).native_handle()), socket_bytes_sent(server_, 0)};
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
  // The stream on which a failure showed.
  enum class Side { unknown, local, server };

  // A socket's delivery figures when the join began.
  struct Start {
    TcpDelivery delivery;
    std::uint64_t sent = 0;
  };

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
          if (flushed.ec) return fail(flushed.ec, Side::server);
          if (flushed.need != TlsStream::Need::nothing) return wait(direction, socket_of(server_), flushed.need);
        }
        if (!direction.buffer) direction.buffer = std::make_unique_for_overwrite<char[]>(k_copy_buffer_size);
        const auto step = direction.toward_server ? try_read_some(local_, direction.buffer.get(), k_copy_buffer_size)
                                                  : try_read_some(server_, direction.buffer.get(), k_copy_buffer_size);
        if (step.need != TlsStream::Need::nothing) {
          direction.buffer.reset();
          if (direction.toward_server) {
            if (upload_.active && !upload_.waiting_since) upload_.waiting_since = std::chrono::steady_clock::now();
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
        if (step.ec) return fail(step.ec, direction.toward_server ? Side::local : Side::server);
        if (idle_timer_) last_progress_ = std::chrono::steady_clock::now();
        if (min_rate_.bytes_per_second > 0 && !count_upload(direction.toward_server, step.bytes)) return too_slow();
        direction.offset = 0;
        direction.pending = step.bytes;
      }
      const char* data = direction.buffer.get() + direction.offset;
      const auto step = direction.toward_server ? try_write_some(server_, data, direction.pending)
                                                : try_write_some(local_, data, direction.pending);
      if (step.need != TlsStream::Need::nothing) {
        return wait(direction, direction.toward_server ? socket_of(server_) : socket_of(local_), step.need);
      }
      if (step.ec) return fail(step.ec, direction.toward_server ? Side::server : Side::local);
      direction.offset += step.bytes;
      direction.pending -= step.bytes;
      (direction.toward_server ? server_written_ : local_written_) += step.bytes;
      if (dead_peer_limit_.count() > 0) watch_peers();
    }
    boost::asio::post(executor_, [self = this->shared_from_this(), &direction] { self->copy(direction); });
  }

  // The direction's source ended cleanly: ends the destination's sending side
  // and, once both directions have ended, the join.
  void pass_end_on(Direction& direction) {
    // The end's own bytes (a close_notify) are no payload: a peer gone before
    // they reach it lost nothing.
    if (direction.toward_server && !server_end_sent_) server_end_sent_ = socket_bytes_sent(server_, server_written_);
    const auto step = direction.toward_server ? try_shutdown_send(server_) : try_shutdown_send(local_);
    if (step.ec) return fail(step.ec, direction.toward_server ? Side::server : Side::local);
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

  // Counts `bytes` just read for the least-rate rule; false when the local
  // peer has now waited past its allowance.
  bool count_upload(bool from_local, std::size_t bytes) {
    if (!from_local) {
      upload_ = Upload{};  // the server side spoke: a new stretch begins with the local peer's next bytes
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!upload_.active) {
      upload_ = Upload{};
      upload_.active = true;
    } else if (upload_.waiting_since) {
      upload_.waited += now - *upload_.waiting_since;
      upload_.waiting_since.reset();
    }
    upload_.bytes += bytes;
    const auto allowance =
        min_rate_.grace + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
                              static_cast<double>(upload_.bytes) / static_cast<double>(min_rate_.bytes_per_second)));
    return upload_.waited <= allowance;
  }

  // The local peer sent too slowly: both ends are reset, as after a failure.
  void too_slow() {
    finished_ = true;
    abort_stream(local_);
    abort_stream(server_);
    char waited[32];
    std::snprintf(waited, sizeof waited, "%.1f", std::chrono::duration<double>(upload_.waited).count());
    complete(std::unexpected(error::Error(
        zelvane_core::error::Error::other("the peer sent " + std::to_string(upload_.bytes) + " bytes in " + waited +
                                          " s spent waiting on it while the other side sent nothing, below " +
                                          std::to_string(min_rate_.bytes_per_second) +
                                          " bytes/s after the grace period"),
        error::Cause::timeout)));
  }

  // Bytes were written: from now until both peers have acknowledged all of
  // them, the sockets are checked every tenth of the dead-peer limit.
  void watch_peers() {
    wrote_since_check_ = true;
    if (watching_) return;
    watching_ = true;
    if (!liveness_timer_) liveness_timer_ = std::make_unique<boost::asio::steady_timer>(executor_);
    arm_liveness_check();
  }

  void arm_liveness_check() {
    liveness_timer_->expires_after(std::max(dead_peer_limit_ / 10, std::chrono::milliseconds(100)));
    liveness_timer_->async_wait(
        boost::asio::bind_executor(executor_, [self = this->shared_from_this()](boost::system::error_code ec) {
          if (ec || self->finished_) return;
          self->check_peers();
        }));
  }

  // A peer counts as gone when two checks in a row find it silent: a window
  // probe of a living peer is unanswered for one round trip only.
  void check_peers() {
    const auto local = tcp_peer_state(socket_of(local_).native_handle(), dead_peer_limit_);
    const auto server = tcp_peer_state(socket_of(server_).native_handle(), dead_peer_limit_);
    if (local == PeerState::silent || server == PeerState::silent) {
      if (++silent_checks_ >= 2) return fail(boost::asio::error::timed_out);
    } else {
      silent_checks_ = 0;
    }
    const bool settled = local == PeerState::idle && server == PeerState::idle && !has_queued_output(local_) &&
                         !has_queued_output(server_);
    if (settled && !wrote_since_check_) {
      watching_ = false;
      liveness_timer_.reset();
      return;
    }
    wrote_since_check_ = false;
    arm_liveness_check();
  }

  // True when the peer of `stream` acknowledged every byte its socket took
  // during the join (and what was still unacknowledged when it began).
  template <class Stream>
  static bool all_acknowledged(Stream& stream, const Start& start, std::uint64_t written,
                               std::optional<std::uint64_t> sent_before_end = std::nullopt) {
    const auto now = tcp_delivery(socket_of(stream).native_handle());
    const std::uint64_t sent = sent_before_end.value_or(socket_bytes_sent(stream, written));
    const std::uint64_t expected = start.delivery.outstanding + (sent - start.sent);
    return now.acknowledged - start.delivery.acknowledged >= expected;
  }

  // No byte that entered the join is lost: none waits in a buffer or queue,
  // and both peers acknowledged everything sent to them.
  bool everything_delivered() {
    if (to_server_.pending > 0 || to_local_.pending > 0) return false;
    if (has_queued_output(local_) || has_queued_output(server_)) return false;
    return all_acknowledged(local_, local_start_, local_written_) &&
           all_acknowledged(server_, server_start_, server_written_, server_end_sent_);
  }

  // Nothing moved for the idle limit: both ends close, without a reset, since
  // neither peer did anything wrong.
  void expire() {
    finished_ = true;
    close_stream(local_);
    close_stream(server_);
    complete(std::unexpected(error::Error(zelvane_core::error::Error::timeout(), error::Cause::timeout)));
  }

  // A peer that closed abruptly on `side` had received everything: we had
  // passed our end on to it (a TLS peer also its end to us, since only
  // close_notify ends a TLS stream cleanly), and its TCP acknowledged every byte.
  bool closed_after_everything(Side side) {
    if (side == Side::unknown) return false;
    const Direction& toward_peer = side == Side::server ? to_server_ : to_local_;
    const Direction& from_peer = side == Side::server ? to_local_ : to_server_;
    if (toward_peer.stage == Stage::copying) return false;
    const bool tls_peer = side == Side::server ? std::is_same_v<Server, TlsStream> : std::is_same_v<Local, TlsStream>;
    if (tls_peer && from_peer.stage == Stage::copying) return false;
    return everything_delivered();
  }

  // A direction failed: ends both at once. A peer that closed abruptly after
  // receiving everything lost nothing, and the join reports success.
  void fail(const boost::system::error_code& ec, Side side = Side::unknown) {
    finished_ = true;
    if (is_abrupt_close(ec) && closed_after_everything(side)) {
      // Nothing was lost: the other peer gets a clean end, not a failure.
      close_stream(local_);
      close_stream(server_);
      return complete(error::Result<void>{});
    }
    abort_stream(local_);
    abort_stream(server_);
    complete(std::unexpected(copy_error(ec)));
  }

  void complete(error::Result<void> result) {
    if (auto slot = boost::asio::get_associated_cancellation_slot(handler_); slot.is_connected()) slot.clear();
    to_server_.buffer.reset();
    to_local_.buffer.reset();
    if (idle_timer_) idle_timer_->cancel();
    if (liveness_timer_) liveness_timer_->cancel();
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
  std::chrono::milliseconds dead_peer_limit_;
  std::unique_ptr<boost::asio::steady_timer> liveness_timer_;  // only while bytes wait for a peer
  ProxyLimits::MinRate min_rate_;
  // The local peer's bytes since the server side's last ones, for min_rate_.
  struct Upload {
    bool active = false;                                                 // the local peer has sent since
    std::uint64_t bytes = 0;                                             // that many bytes
    std::chrono::steady_clock::duration waited{};                        // while its reads waited this long
    std::optional<std::chrono::steady_clock::time_point> waiting_since;  // a read of it waits now
  };
  Upload upload_;
  bool watching_ = false;
  bool wrote_since_check_ = false;
  int silent_checks_ = 0;
  Start local_start_;
  Start server_start_;
  std::uint64_t local_written_ = 0;               // bytes written to the local stream
  std::uint64_t server_written_ = 0;              // bytes written to the server stream
  std::optional<std::uint64_t> server_end_sent_;  // the server socket's bytes before the end was passed on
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
