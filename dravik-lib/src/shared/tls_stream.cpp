// OpenSSL on a non-blocking socket: a minimal socket BIO (send with
// MSG_NOSIGNAL, end of stream remembered for OpenSSL), and one non-blocking
// attempt of each TLS operation with its error mapped to an error code.
#include "dravik_lib/shared/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <cerrno>

#include "dravik_lib/shared/tls_errors.hpp"

namespace dravik_lib::shared {
namespace {

struct SocketBioState {
  int fd = -1;
  bool eof = false;
  int last_errno = 0;
};

SocketBioState* state_of(BIO* bio) {
  return static_cast<SocketBioState*>(BIO_get_data(bio));
}

bool would_block(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

int bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  auto* state = state_of(bio);
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(state->fd, data, size, MSG_NOSIGNAL);
  if (n >= 0) {
    *written = static_cast<std::size_t>(n);
    return 1;
  }
  if (would_block(errno)) {
    BIO_set_retry_write(bio);
  } else {
    state->last_errno = errno;
  }
  return 0;
}

int bio_read(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  auto* state = state_of(bio);
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(state->fd, data, size, 0);
  if (n > 0) {
    *read = static_cast<std::size_t>(n);
    return 1;
  }
  if (n == 0) {
    state->eof = true;
  } else if (would_block(errno)) {
    BIO_set_retry_read(bio);
  } else {
    state->last_errno = errno;
  }
  return 0;
}

long bio_ctrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return state_of(bio)->eof ? 1 : 0;
    default: return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_data(bio, nullptr);
  BIO_set_init(bio, 0);
  return 1;
}

int bio_destroy(BIO* bio) {
  delete state_of(bio);
  BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* socket_bio_method() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zelvane socket");
    BIO_meth_set_write_ex(m, bio_write);
    BIO_meth_set_read_ex(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    BIO_meth_set_destroy(m, bio_destroy);
    return m;
  }();
  return method;
}

}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, SSL* ssl, Role role) : socket_(std::move(socket)), ssl_(ssl) {
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
  if (BIO* bio = BIO_new(socket_bio_method())) {
    BIO_set_data(bio, new SocketBioState{socket_.native_handle()});
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_.get(), bio, bio);
  }
  if (role == Role::client) {
    SSL_set_connect_state(ssl_.get());
  } else {
    SSL_set_accept_state(ssl_.get());
  }
}

TlsStream::TlsStream(TlsStream&& other) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&& other) noexcept = default;
TlsStream::~TlsStream() = default;

TlsStream::Step TlsStream::attempt(Operation op, void* data, std::size_t size) {
  SSL* ssl = ssl_.get();
  if (op != Operation::handshake && size == 0) return {};
  if (failed_) return {Need::nothing, asio::error::shut_down, 0};
  BIO* bio = SSL_get_rbio(ssl);
  if (bio == nullptr) return {Need::nothing, asio::error::no_memory, 0};
  auto* state = state_of(bio);
  state->last_errno = 0;

  ERR_clear_error();
  std::size_t bytes = 0;
  int rc = 0;
  switch (op) {
    case Operation::handshake: rc = SSL_do_handshake(ssl); break;
    case Operation::read: rc = SSL_read_ex(ssl, data, size, &bytes); break;
    case Operation::write: rc = SSL_write_ex(ssl, data, size, &bytes); break;
  }
  if (rc == 1) return {Need::nothing, {}, bytes};

  const bool in_handshake = SSL_is_init_finished(ssl) == 0;
  switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_WANT_READ: return {Need::read, {}, 0};
    case SSL_ERROR_WANT_WRITE: return {Need::write, {}, 0};
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      if (in_handshake) {
        failed_ = true;
        return {Need::nothing, handshake_eof_error(), 0};
      }
      return {Need::nothing, asio::error::eof, 0};
    case SSL_ERROR_SYSCALL: {
      failed_ = true;
      if (state->last_errno != 0) {
        ERR_clear_error();
        return {Need::nothing, boost::system::error_code(state->last_errno, boost::system::system_category()), 0};
      }
      if (ERR_peek_error() != 0) return {Need::nothing, take_openssl_error(ssl), 0};
      return {Need::nothing, in_handshake ? handshake_eof_error() : asio::error::eof, 0};
    }
    default: failed_ = true; return {Need::nothing, take_openssl_error(ssl), 0};
  }
}

void TlsStream::release_idle_buffers() {
  if (ssl_) SSL_free_buffers(ssl_.get());  // refuses (harmlessly) while a record is half read or written
}

void TlsStream::close() {
  if (ssl_ && !failed_ && SSL_is_init_finished(ssl_.get()) == 1 && socket_.is_open()) {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());  // queues and tries to send close_notify; never waits
    ERR_clear_error();
  }
  failed_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace dravik_lib::shared
