// Fault tests' helpers: sockets, the local service, a running mirror, /proc figures.
#include "faults_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <stdexcept>

namespace faults_test {

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // The old descriptor must be closed before it is overwritten or it leaks. Taking other's and
    // leaving -1 there keeps two destructors from closing the same one.
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Socket::~Socket() {
  close();
}

Socket Socket::connect(const std::string& address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    throw std::runtime_error("connect to " + address + ":" + std::to_string(port) + " failed");
  }
  return Socket(fd);
}

bool Socket::wait(short events, std::chrono::milliseconds timeout) const {
  pollfd p{fd_, events, 0};
  // poll also reports hang-ups and errors nobody asked for, so true means "try the call", not
  // "data is there". A timeout (0) and a failure (-1) both give false.
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

bool Socket::send(const std::string& bytes, std::chrono::milliseconds timeout) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // The limit starts anew on each pass: it bounds the time without progress, not the whole
    // transfer.
    if (!wait(POLLOUT, timeout)) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test. MSG_DONTWAIT makes send take only what fits, and done moves on by that much.
    const auto n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string Socket::receive_until(const std::string& needle, std::chrono::milliseconds timeout) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[16384];
  while (got.find(needle) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || !wait(POLLIN, left)) break;
    const auto n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

std::string Socket::receive_all(std::chrono::milliseconds timeout) {
  std::string got;
  char buffer[65536];
  // Unlike receive_until there is no overall deadline: each arrival renews the timeout.
  while (wait(POLLIN, timeout)) {
    const auto n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

bool Socket::closed_within(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || !wait(POLLIN, left)) return false;
    const auto n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return true;
  }
}

void Socket::reset() {
  if (fd_ < 0) return;
  linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close();
}

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Service::Service(Handler handler, bool threaded) : handler_(std::move(handler)), threaded_(threaded) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  // The port stays 0, so the kernel picks a free one, which getsockname reads back.
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listen_fd_, 512) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(at.sin_port);
  // Started last, because the loop uses the listening socket at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

Service::~Service() {
  stop_ = true;
  // The acceptor goes first, so no worker can be added while the others are joined. The listening
  // socket is closed last, when nobody polls it any more.
  acceptor_.join();
  std::lock_guard lock(mutex_);
  for (auto& worker : workers_) worker.join();
  ::close(listen_fd_);
}

void Service::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stop_ even when nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int index = accepted_++;
    if (!threaded_) {
      // Closes the connection after the handler, unless the handler moved the socket out to keep
      // it open.
      Socket socket(fd);
      handler_(socket, index);
      continue;
    }
    std::lock_guard lock(mutex_);
    // fd and index are copied, as the loop's variables are gone before the worker may run; this
    // stays valid because the destructor joins.
    workers_.emplace_back([this, fd, index] {
      Socket socket(fd);
      handler_(socket, index);
    });
  }
}

Mirror::Mirror(std::uint16_t local_port, std::vector<std::string> server_args, const test_support::EnvMap& env,
               std::vector<std::string> mirror_args)
    : port_(local_port) {
  server_args.insert(server_args.begin(), "--auto-approve");
  account_ = std::make_unique<zelvane_test::Account>(std::move(server_args));
  account_->login();
  std::vector<std::string> argv{test_support::zelvane_bin().string(), "mirror", "-p", std::to_string(local_port)};
  argv.insert(argv.end(), mirror_args.begin(), mirror_args.end());
  argv.push_back("app.localhost");
  process_ = std::make_unique<test_support::Background>(argv, account_->options(env));
  if (!process_->wait_for_output("Connection established", 20s)) {
    throw std::runtime_error("mirror did not start: " + process_->out() + process_->err());
  }
  port_ = 0;
  const std::regex pattern("app.localhost: tunnel open on public port ([0-9]+)");
  for (int i = 0; i < 100 && port_ == 0; ++i, std::this_thread::sleep_for(50ms)) {
    const auto log = account_->server().process().err() + account_->server().process().out();
    std::smatch match;
    if (std::regex_search(log, match, pattern)) port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
  }
  if (port_ == 0) throw std::runtime_error("the devserver did not report the public port");
}

}  // namespace faults_test
