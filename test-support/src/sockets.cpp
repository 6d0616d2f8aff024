// Blocking loopback TCP for tests (see sockets.hpp).
#include "test_support/sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace test_support {

// Gives tests blocking IPv4 sockets whose waits are bounded by poll. A Connection comes from
// connect() or from Listener::accept() and owns its descriptor, with -1 marking it closed. The
// receive functions wait through wait_readable() before calling recv, and differ in how they
// report the end of the stream.
Connection::~Connection() {
  close();
}

Connection Connection::connect(const std::string& address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    throw std::runtime_error("connect to " + address + ":" + std::to_string(port) + ": " + std::strerror(err));
  }
  return Connection(fd);
}

void Connection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    pollfd p{fd_, POLLOUT, 0};
    // The 5 seconds apply to each wait, not to the whole send, so a slow peer that keeps reading
    // is fine.
    if (::poll(&p, 1, 5000) <= 0) throw std::runtime_error("send: the peer stopped reading");
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    sent += static_cast<std::size_t>(n);
  }
}

// Also true at end of file or on a socket error; the recv that follows tells them apart.
bool Connection::wait_readable(std::chrono::milliseconds timeout) const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// Returns fewer than `count` bytes on timeout, end of file or error, without saying which. It
// never reads past `count`: for 20000 bytes the first recv may take 16384 and the next at most
// 3616, so later data stays for the next call.
std::string Connection::receive(std::size_t count, std::chrono::milliseconds timeout) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[16384];
  while (out.size() < count) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_readable(left)) break;
    const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - out.size()), 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string Connection::receive_all(std::chrono::milliseconds timeout) {
  // npos is a count that is never reached, so reading stops at the end of the stream, an error or
  // the deadline.
  return receive(std::string::npos, timeout);
}

// Discards any data that arrives first. End of file and a reset both count as closed, and the
// deadline covers the whole call.
bool Connection::closed_within(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[16384];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_readable(left)) return false;
    if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return true;
  }
}

// Here the timeout starts afresh for each chunk, so it limits silence rather than total time. A
// clean end of file and a reset are reported separately.
std::pair<std::string, Connection::End> Connection::receive_to_end(std::chrono::milliseconds timeout) {
  std::string out;
  char buffer[16384];
  for (;;) {
    if (!wait_readable(timeout)) return {std::move(out), End::still_open};
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0) return {std::move(out), End::clean};
    if (n < 0) return {std::move(out), End::reset};
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

void Connection::shutdown_send() {
  ::shutdown(fd_, SHUT_WR);
}

void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Listener::Listener(std::uint16_t port, const std::string& address, int backlog) : address_(address) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  socklen_t length = sizeof sa;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, backlog) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
    throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
  }
  // Read back from the socket, since port 0 makes the kernel choose one.
  port_ = ntohs(sa.sin_port);
}

Listener::~Listener() {
  close();
}

// Returns nullopt both on timeout and when accept fails.
std::optional<Connection> Listener::accept(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  const int fd = ::accept(fd_, nullptr, nullptr);
  if (fd < 0) return std::nullopt;
  return Connection(fd);
}

// Four connections fill the queue only if the listener was made with a small backlog. They stay
// open in fillers_ until close().
void Listener::fill_accept_queue() {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port_);
  ::inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect to a full queue would otherwise hang here.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers_.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);  // the handshakes complete, and the queue is full
}

void Listener::close() {
  for (const int fd : fillers_) ::close(fd);
  fillers_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace test_support
