// A TLS stream over a TCP socket for Asio, driven by OpenSSL directly on the
// socket. Unlike asio::ssl::stream it keeps no record buffers of its own: with
// SSL_MODE_RELEASE_BUFFERS an idle connection holds only OpenSSL's session
// state, which keeps thousands of idle forwarded connections cheap.
//
// OpenSSL never holds a partly written record: the socket BIO takes every byte
// OpenSSL writes, sending what the socket accepts and queueing the rest. A
// read may then have to answer the peer (a TLS 1.3 KeyUpdate) at any moment
// without meeting a half-sent record of the write side, which OpenSSL cannot
// handle. Writes take their backpressure from the queue's length, and the
// queue holds memory only while it holds bytes. Reads stop while the queue is
// past its bound, so a peer that floods KeyUpdate requests without reading
// the replies waits on TCP, and one that sends them at an absurd rate is cut
// off with an error. Renegotiation is refused.
//
// Satisfies Asio's AsyncReadStream and AsyncWriteStream. Like every Asio I/O
// object it must not be used from two threads at once: run its operations on
// one strand. One read and one write may be outstanding at the same time.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "zelvane_core/openssl.hpp"

namespace dravik_lib::shared {

namespace asio = boost::asio;

// Bytes a TLS stream may queue for its socket before writes wait for it to drain.
inline constexpr std::size_t k_write_queue_limit = 16 * 1024;
// Bytes queued (replies OpenSSL writes while reading, on top of writes) past
// which reads wait for the socket to take them first.
inline constexpr std::size_t k_read_queue_limit = 64 * 1024;
// KeyUpdate messages a peer may send within one second; more end the connection.
inline constexpr unsigned k_key_updates_per_second = 32;

class TlsStream {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;
  using lowest_layer_type = asio::ip::tcp::socket;

  // Which side of the handshake this stream plays.
  enum class Role { client, server };

  // Takes ownership of `ssl` (configured, not yet connected) and drives it over
  // `socket`, which is switched to non-blocking mode.
  TlsStream(asio::ip::tcp::socket socket, SSL* ssl, Role role);
  // Movable while no operation is outstanding; the destructor closes without close_notify.
  TlsStream(TlsStream&& other) noexcept;
  TlsStream& operator=(TlsStream&& other) noexcept;
  ~TlsStream();

  // The socket's executor.
  executor_type get_executor() { return socket_.get_executor(); }
  // The TCP socket underneath (options, shutdown, endpoints).
  asio::ip::tcp::socket& socket() { return socket_; }
  lowest_layer_type& lowest_layer() { return socket_; }
  // The OpenSSL connection (peer certificate, server name, resumption state).
  SSL* native_handle() const { return ssl_.get(); }

  // Runs the TLS handshake. Signature: void(error_code).
  template <class Token>
  auto async_handshake(Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code)>(
        IoOp<false>{this, Operation::handshake, nullptr, 0}, token, socket_);
  }

  // Bytes to write as soon as a client handshake completes, in the same
  // segment as the client's Finished (a protocol's first message, when it
  // does not depend on anything the server says first). A handshake whose
  // write fails fails with it. Call before async_handshake.
  void write_with_handshake(std::string bytes) { first_write_ = std::move(bytes); }
  // As write_with_handshake, but the bytes go as TLS 1.3 early data, in the
  // same segment as the ClientHello, when the session being resumed allows
  // that many. Should the server reject them (or the session allow none),
  // they leave with the client's Finished instead. Early data can be replayed
  // by whoever recorded it: only bytes the server can refuse a second time
  // may go this way. Call before async_handshake.
  void write_early(std::string bytes) {
    first_write_ = std::move(bytes);
    early_write_ = true;
  }
  // Server: takes the client's early data. The handshake then completes
  // (for the caller) as soon as early data has arrived, before the client's
  // Finished: reads return the early bytes first and the handshake's end
  // follows within reads, and writes until then go to a client that has not
  // proved its identity yet, with keys only the session's holder can derive.
  // Without early data the handshake completes as usual. Call before async_handshake.
  void accept_early_data() { early_read_ = EarlyRead::reading; }
  // True when the peer's (client) or our (server) early data was accepted.
  bool early_data_accepted() const;

  // Reads some decrypted bytes. Signature: void(error_code, std::size_t); end of stream is asio::error::eof.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    const asio::mutable_buffer buffer = first_buffer<asio::mutable_buffer>(buffers);
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        IoOp<true>{this, Operation::read, buffer.data(), buffer.size()}, token, socket_);
  }

  // Writes some bytes. Signature: void(error_code, std::size_t).
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    const asio::const_buffer buffer = first_buffer<asio::const_buffer>(buffers);
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        IoOp<true>{this, Operation::write, const_cast<void*>(buffer.data()), buffer.size()}, token, socket_);
  }

  // Sends close_notify when the connection is healthy (without waiting for the
  // peer's) and closes the socket. Safe to call more than once.
  void close();
  // Closes at once after a failure: no close_notify, and a TCP reset so the
  // peer cannot mistake the end for a clean one.
  void abort();
  // From now on only close_notify is a clean end of stream: a connection that
  // closes without one (FIN in the middle of the data) reads as
  // ssl::error::stream_truncated instead of asio::error::eof.
  void require_close_notify() { close_notify_only_ = true; }

  // What a non-blocking attempt needs before it can make progress.
  enum class Need { nothing, read, write };
  // The outcome of one non-blocking attempt: bytes moved or an error (end of
  // stream is asio::error::eof) when `need` is nothing, else the readiness of
  // the socket to wait for before trying again with the same arguments.
  struct Step {
    Need need = Need::nothing;
    boost::system::error_code ec;
    std::size_t bytes = 0;
  };

  // One read without blocking; decrypted bytes already buffered come first.
  Step try_read_some(void* data, std::size_t size) { return attempt(Operation::read, data, size); }
  // One write without blocking. After a `need`, retry with the same bytes.
  // Accepted bytes may wait in the stream's queue: see try_flush.
  Step try_write_some(const void* data, std::size_t size) {
    return attempt(Operation::write, const_cast<void*>(data), size);
  }
  // Sends queued bytes; `need` is write while some are left.
  Step try_flush() { return attempt(Operation::flush, nullptr, 0); }
  // Sends close_notify (once) and flushes; reading may go on afterwards.
  Step try_shutdown_send() { return attempt(Operation::shutdown, nullptr, 0); }
  // True while written bytes wait in the queue for the socket.
  bool has_pending_output() const;
  // Bytes the socket has taken from this stream, records and handshake included.
  std::uint64_t bytes_sent() const;
  // Gives OpenSSL's record buffers back while the connection waits for input
  // (OpenSSL keeps its read buffer after a read that found no application data).
  void release_idle_buffers();

 private:
  enum class Operation { handshake, read, write, flush, shutdown };

  // One attempt at `op`, without blocking.
  Step attempt(Operation op, void* data, std::size_t size);

  template <class Buffer, class Sequence>
  static Buffer first_buffer(const Sequence& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      Buffer buffer(*it);
      if (buffer.size() != 0) return buffer;
    }
    return Buffer();
  }

  // The composed operation: attempt, wait for the socket when OpenSSL needs it, repeat.
  template <bool WithBytes>
  struct IoOp {
    TlsStream* stream;
    Operation op;
    void* data;
    std::size_t size;
    bool suspended = false;  // true once the operation has waited at least once
    bool finished = false;
    std::size_t accepted = 0;  // bytes a write handed to the stream, reported once they are sent
    Step result{};

    template <class Self>
    void operator()(Self& self, boost::system::error_code wait_error = {}) {
      if (!finished) {
        if (wait_error) {
          result = {Need::nothing, wait_error, 0};
        } else {
          result = stream->attempt(op, data, size);
          if (op == Operation::write && result.need == Need::nothing && !result.ec) {
            // A write completes once its bytes have left the queue: nothing
            // else may be there to flush them later.
            accepted = result.bytes;
            op = Operation::flush;
            result = stream->attempt(op, nullptr, 0);
          }
          if (op == Operation::flush) result.bytes = accepted;
          if (result.need != Need::nothing) {
            suspended = true;
            if (result.need == Need::read) stream->release_idle_buffers();
            stream->socket_.async_wait(
                result.need == Need::read ? asio::ip::tcp::socket::wait_read : asio::ip::tcp::socket::wait_write,
                std::move(self));
            return;
          }
        }
        finished = true;
        if (!suspended) {
          // Never complete inside the initiating call.
          asio::post(std::move(self));
          return;
        }
      }
      if constexpr (WithBytes) {
        self.complete(result.ec, result.bytes);
      } else {
        self.complete(result.ec);
      }
    }
  };

  // Server side: where reading the client's early data stands.
  enum class EarlyRead { off, reading, done };

  // The server's handshake with early data; see accept_early_data.
  int handshake_reading_early();

  asio::ip::tcp::socket socket_;
  zelvane_core::openssl::ossl_ptr<SSL, SSL_free> ssl_;
  std::string first_write_;   // written with the handshake's last flight, then empty
  bool early_write_ = false;  // first_write_ goes as early data where the session allows
  EarlyRead early_read_ = EarlyRead::off;
  std::string early_in_;            // early data read with the handshake, not yet handed to a read
  bool failed_ = false;             // a fatal error happened: no close_notify may follow
  bool close_notify_only_ = false;  // an end of stream without close_notify is an error
};

}  // namespace dravik_lib::shared
