// OpenSSL on a non-blocking socket: a minimal socket BIO (send with
// MSG_NOSIGNAL, a queue for what the socket cannot take yet, end of stream
// remembered for OpenSSL), and one non-blocking attempt of each TLS operation
// with its error mapped to an error code.
#include "dravik_lib/shared/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dravik_lib/shared/tls_errors.hpp"

namespace dravik_lib::shared {
namespace {

struct SocketBioState {
  int fd = -1;
  bool eof = false;
  int last_errno = 0;            // the error of the last failed call, for SSL_ERROR_SYSCALL
  int write_errno = 0;           // once sending failed, every later write fails the same way
  bool hold = false;             // while set, writes only queue (a handshake flight waiting for company)
  std::vector<char> queue;       // written bytes the socket has not taken yet
  std::size_t queue_offset = 0;  // of which these were sent already
  std::uint64_t sent = 0;        // bytes the socket has taken in all
  // KeyUpdate messages received in the current one-second window, and its start.
  unsigned key_updates = 0;
  std::chrono::steady_clock::time_point key_update_window{};
  bool key_update_flood = false;  // the peer passed the rate: the connection must end

  std::size_t queued() const { return queue.size() - queue_offset; }
};

SocketBioState* state_of(BIO* bio) {
  return static_cast<SocketBioState*>(BIO_get_data(bio));
}

bool would_block(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// Sends queued bytes until the socket is full. False when sending failed.
bool flush_queue(SocketBioState& state) {
  while (state.queued() > 0) {
    const ssize_t n = ::send(state.fd, state.queue.data() + state.queue_offset, state.queued(), MSG_NOSIGNAL);
    if (n > 0) {
      state.queue_offset += static_cast<std::size_t>(n);
      state.sent += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && would_block(errno)) return true;
    state.write_errno = state.last_errno = n < 0 ? errno : EPIPE;
    return false;
  }
  // An empty queue holds no memory.
  std::vector<char>().swap(state.queue);
  state.queue_offset = 0;
  return true;
}

// Takes all of `data`: what the socket does not accept now waits in the queue,
// so OpenSSL never keeps a half-written record of its own.
int bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  auto* state = state_of(bio);
  BIO_clear_retry_flags(bio);
  if (state->write_errno != 0) {
    state->last_errno = state->write_errno;
    return 0;
  }
  std::size_t sent = 0;
  if (state->queued() == 0 && !state->hold) {
    const ssize_t n = ::send(state->fd, data, size, MSG_NOSIGNAL);
    if (n >= 0) {
      sent = static_cast<std::size_t>(n);
      state->sent += sent;
    } else if (!would_block(errno)) {
      state->write_errno = state->last_errno = errno;
      return 0;
    }
  }
  state->queue.insert(state->queue.end(), data + sent, data + size);
  *written = size;
  return 1;
}

int bio_read(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  auto* state = state_of(bio);
  BIO_clear_retry_flags(bio);
  // OpenSSL reads record after record within one SSL_read while none holds
  // application data: a flood of KeyUpdate requests would keep it there, each
  // adding a reply to the queue. It comes back (as a read that would block)
  // once the queue is past its bound or the flood is known.
  if (state->key_update_flood || state->queued() >= k_read_queue_limit) {
    BIO_set_retry_read(bio);
    return 0;
  }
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
    case BIO_CTRL_WPENDING: return static_cast<long>(state_of(bio)->queued());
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

// Counts the KeyUpdate messages the peer sends. Each request makes OpenSSL
// queue a reply, and an honest peer updates its keys a few times per
// connection at most: past the rate the connection is ended as abusive.
void on_message(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*, void* arg) {
  if (write_p != 0 || content_type != SSL3_RT_HANDSHAKE || len == 0 || arg == nullptr) return;
  if (static_cast<const unsigned char*>(buf)[0] != SSL3_MT_KEY_UPDATE) return;
  auto* state = static_cast<SocketBioState*>(arg);
  const auto now = std::chrono::steady_clock::now();
  if (now - state->key_update_window >= std::chrono::seconds(1)) {
    state->key_update_window = now;
    state->key_updates = 0;
  }
  if (++state->key_updates > k_key_updates_per_second) state->key_update_flood = true;
}

boost::system::error_code errno_code(int value) {
  return {value, boost::system::system_category()};
}

}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, SSL* ssl, Role role) : socket_(std::move(socket)), ssl_(ssl) {
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
  if (BIO* bio = BIO_new(socket_bio_method())) {
    auto* state = new SocketBioState();
    state->fd = socket_.native_handle();
    BIO_set_data(bio, state);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_.get(), bio, bio);
    SSL_set_msg_callback(ssl_.get(), on_message);
    SSL_set_msg_callback_arg(ssl_.get(), state);
  }
  // A renegotiation would start a handshake in the middle of the data; no peer of ours needs one.
  SSL_set_options(ssl_.get(), SSL_OP_NO_RENEGOTIATION);
  if (role == Role::client) {
    SSL_set_connect_state(ssl_.get());
  } else {
    SSL_set_accept_state(ssl_.get());
  }
}

TlsStream::TlsStream(TlsStream&& other) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&& other) noexcept = default;
TlsStream::~TlsStream() = default;

bool TlsStream::has_pending_output() const {
  if (!ssl_) return false;
  BIO* bio = SSL_get_wbio(ssl_.get());
  return bio != nullptr && state_of(bio)->queued() > 0;
}

std::uint64_t TlsStream::bytes_sent() const {
  if (!ssl_) return 0;
  BIO* bio = SSL_get_wbio(ssl_.get());
  return bio != nullptr ? state_of(bio)->sent : 0;
}

TlsStream::Step TlsStream::attempt(Operation op, void* data, std::size_t size) {
  SSL* ssl = ssl_.get();
  if ((op == Operation::read || op == Operation::write) && size == 0) return {};
  if (failed_) return {Need::nothing, asio::error::shut_down, 0};
  BIO* bio = SSL_get_rbio(ssl);
  if (bio == nullptr) return {Need::nothing, asio::error::no_memory, 0};
  auto* state = state_of(bio);
  state->last_errno = 0;

  // What an earlier operation queued goes out first.
  if (!flush_queue(*state)) {
    failed_ = true;
    return {Need::nothing, errno_code(state->last_errno), 0};
  }
  if (op == Operation::flush) return {state->queued() > 0 ? Need::write : Need::nothing, {}, 0};
  if (op == Operation::write && state->queued() >= k_write_queue_limit) return {Need::write, {}, 0};
  // A read can make OpenSSL write (a KeyUpdate's reply), outside the write
  // limit: past this bound reading waits until the socket has taken the
  // queue, so a peer that asks for replies without reading them waits on TCP.
  if (op == Operation::read && state->queued() >= k_read_queue_limit) return {Need::write, {}, 0};

  ERR_clear_error();
  std::size_t bytes = 0;
  int rc = 0;
  switch (op) {
    case Operation::handshake:
      // A flight is held in the queue until the handshake waits for the peer
      // or ends, so that the first application bytes can join the last one.
      state->hold = true;
      if (early_read_ == EarlyRead::reading) {
        rc = handshake_reading_early();
        state->hold = false;
        break;
      }
      rc = 1;
      if (early_write_) {
        // Once only, before anything else touches the connection: the
        // ClientHello and the early data then share the first segment.
        early_write_ = false;
        const SSL_SESSION* session = SSL_get0_session(ssl);
        if (session != nullptr && SSL_SESSION_get_max_early_data(session) >= first_write_.size()) {
          std::size_t written = 0;
          rc = SSL_write_early_data(ssl, first_write_.data(), first_write_.size(), &written);
        }
      }
      if (rc == 1) rc = SSL_do_handshake(ssl);
      if (rc == 1 && SSL_get_early_data_status(ssl) == SSL_EARLY_DATA_ACCEPTED) std::string().swap(first_write_);
      if (rc == 1 && !first_write_.empty()) {
        // Our first bytes join the client's Finished: the server finds them
        // with the handshake and needs no further wake-up to read them.
        rc = SSL_write_ex(ssl, first_write_.data(), first_write_.size(), &bytes) == 1 ? 1 : -1;
        bytes = 0;
        if (rc == 1) std::string().swap(first_write_);
      }
      state->hold = false;
      break;
    case Operation::read:
      if (!early_in_.empty()) {
        // Early data read with the handshake comes first.
        bytes = std::min(size, early_in_.size());
        std::memcpy(data, early_in_.data(), bytes);
        early_in_.erase(0, bytes);
        if (early_in_.empty()) std::string().swap(early_in_);
        rc = 1;
        break;
      }
      if (early_read_ == EarlyRead::reading) {
        const int early = SSL_read_early_data(ssl, data, size, &bytes);
        if (early != SSL_READ_EARLY_DATA_FINISH) {
          rc = early == SSL_READ_EARLY_DATA_SUCCESS ? 1 : 0;
          break;
        }
        // The client's EndOfEarlyData: its Finished follows, read by SSL_read_ex.
        early_read_ = EarlyRead::done;
        bytes = 0;
      }
      rc = SSL_read_ex(ssl, data, size, &bytes);
      if (state->key_update_flood) {
        failed_ = true;
        ERR_clear_error();
        return {Need::nothing, key_update_flood_error(), 0};
      }
      break;
    case Operation::write:
      // Until the client's Finished arrives, a server that took early data
      // writes as OpenSSL allows then: to the client the session names.
      if (early_read_ != EarlyRead::off && SSL_is_init_finished(ssl) == 0) {
        rc = SSL_write_early_data(ssl, data, size, &bytes);
      } else {
        rc = SSL_write_ex(ssl, data, size, &bytes);
      }
      break;
    case Operation::shutdown:
      // Queued once; later attempts only flush it. 0 (peer's not yet seen) and 1 both succeed.
      rc = (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) != 0 ? 1 : SSL_shutdown(ssl);
      if (rc == 0) rc = 1;
      break;
    case Operation::flush: break;
  }
  if (rc == 1) {
    if (!flush_queue(*state)) {
      failed_ = true;
      return {Need::nothing, errno_code(state->last_errno), 0};
    }
    if ((op == Operation::shutdown || op == Operation::handshake) && state->queued() > 0) return {Need::write, {}, 0};
    return {Need::nothing, {}, bytes};
  }

  const bool in_handshake = SSL_is_init_finished(ssl) == 0;
  const int error = SSL_get_error(ssl, rc);
  if (op == Operation::handshake && error == SSL_ERROR_SSL) {
    // The alert OpenSSL queued must still reach the peer: it says why (an
    // expired certificate, an unknown CA) where a bare close would not.
    const int saved = state->last_errno;
    flush_queue(*state);
    state->last_errno = saved;
  }
  switch (error) {
    case SSL_ERROR_WANT_READ:
      // The peer may be waiting for what is queued before it sends anything.
      if (!flush_queue(*state)) {
        failed_ = true;
        return {Need::nothing, errno_code(state->last_errno), 0};
      }
      return {state->queued() > 0 ? Need::write : Need::read, {}, 0};
    case SSL_ERROR_WANT_WRITE: return {Need::write, {}, 0};
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      if (in_handshake) {
        failed_ = true;
        return {Need::nothing, handshake_eof_error(), 0};
      }
      // With SSL_OP_IGNORE_UNEXPECTED_EOF a bare FIN also lands here: only a
      // close_notify leaves the socket's end of stream unseen.
      if (close_notify_only_ && state->eof) {
        failed_ = true;
        return {Need::nothing, asio::ssl::error::stream_truncated, 0};
      }
      return {Need::nothing, asio::error::eof, 0};
    case SSL_ERROR_SYSCALL: {
      failed_ = true;
      if (state->last_errno != 0) {
        ERR_clear_error();
        return {Need::nothing, errno_code(state->last_errno), 0};
      }
      if (ERR_peek_error() != 0 || !state->eof) return {Need::nothing, take_openssl_error(ssl), 0};
      if (in_handshake) return {Need::nothing, handshake_eof_error(), 0};
      if (close_notify_only_) return {Need::nothing, asio::ssl::error::stream_truncated, 0};
      return {Need::nothing, asio::error::eof, 0};
    }
    default: failed_ = true; return {Need::nothing, take_openssl_error(ssl), 0};
  }
}

int TlsStream::handshake_reading_early() {
  SSL* ssl = ssl_.get();
  char chunk[4096];
  for (;;) {
    std::size_t n = 0;
    const int early = SSL_read_early_data(ssl, chunk, sizeof chunk, &n);
    if (early == SSL_READ_EARLY_DATA_SUCCESS) {
      early_in_.append(chunk, n);
      continue;
    }
    if (early == SSL_READ_EARLY_DATA_FINISH) {
      // No early data (none sent, or rejected), or all of it read: the
      // handshake goes on as usual, unless early bytes wait for the caller.
      early_read_ = EarlyRead::done;
      if (!early_in_.empty()) return 1;
      return SSL_do_handshake(ssl);
    }
    // The caller may start on what arrived while the rest is on its way.
    if (!early_in_.empty() && SSL_get_error(ssl, early) == SSL_ERROR_WANT_READ) {
      ERR_clear_error();
      return 1;
    }
    return early;
  }
}

bool TlsStream::early_data_accepted() const {
  return ssl_ && SSL_get_early_data_status(ssl_.get()) == SSL_EARLY_DATA_ACCEPTED;
}

void TlsStream::release_idle_buffers() {
  if (ssl_) SSL_free_buffers(ssl_.get());  // refuses (harmlessly) while a record is half read
}

void TlsStream::close() {
  if (ssl_ && !failed_ && SSL_is_init_finished(ssl_.get()) == 1 && socket_.is_open()) {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());  // queues and tries to send close_notify; never waits
    ERR_clear_error();
    if (BIO* bio = SSL_get_wbio(ssl_.get())) flush_queue(*state_of(bio));
  }
  failed_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void TlsStream::abort() {
  failed_ = true;
  boost::system::error_code ignored;
  if (socket_.is_open()) socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  socket_.close(ignored);
}

}  // namespace dravik_lib::shared
