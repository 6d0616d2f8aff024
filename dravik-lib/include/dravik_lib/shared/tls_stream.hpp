// A TLS stream over a TCP socket for Asio, driven by OpenSSL directly on the
// socket. Unlike asio::ssl::stream it keeps no record buffers of its own: with
// SSL_MODE_RELEASE_BUFFERS an idle connection holds only OpenSSL's session
// state, which keeps thousands of idle forwarded connections cheap.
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
#include <memory>

namespace dravik_lib::shared {

namespace asio = boost::asio;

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
  Step try_write_some(const void* data, std::size_t size) {
    return attempt(Operation::write, const_cast<void*>(data), size);
  }
  // Gives OpenSSL's record buffers back while the connection waits for input
  // (OpenSSL keeps its read buffer after a read that found no application data).
  void release_idle_buffers();

 private:
  enum class Operation { handshake, read, write };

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
    Step result{};

    template <class Self>
    void operator()(Self& self, boost::system::error_code wait_error = {}) {
      if (!finished) {
        if (wait_error) {
          result = {Need::nothing, wait_error, 0};
        } else {
          result = stream->attempt(op, data, size);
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

  struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  asio::ip::tcp::socket socket_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
  bool failed_ = false;  // a fatal error happened: no close_notify may follow
};

}  // namespace dravik_lib::shared
