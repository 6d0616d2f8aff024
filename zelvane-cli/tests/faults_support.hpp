// Fault tests' helpers: blocking loopback sockets with time limits, a local
// service run by a thread, a running `zelvane mirror`, and /proc figures.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "account_fixture.hpp"
#include "test_support/process.hpp"

namespace faults_test {

using namespace std::chrono_literals;

// A blocking TCP connection; every wait has a time limit.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept;
  ~Socket();

  static Socket connect(const std::string& address, std::uint16_t port);
  int fd() const { return fd_; }
  // Sends everything; false when the connection fails or takes nothing for `timeout`.
  bool send(const std::string& bytes, std::chrono::milliseconds timeout = 5000ms);
  // Reads until `needle` has arrived, the peer closes, or `timeout` passes.
  std::string receive_until(const std::string& needle, std::chrono::milliseconds timeout = 5000ms);
  // Reads everything until the peer closes; stops when nothing arrives for `timeout`.
  std::string receive_all(std::chrono::milliseconds timeout = 5000ms);
  // True when the peer closes or resets within `timeout` (data read meanwhile is dropped).
  bool closed_within(std::chrono::milliseconds timeout);
  // Closes with SO_LINGER 0: the peer gets a reset instead of an orderly end.
  void reset();
  void close();

 private:
  bool wait(short events, std::chrono::milliseconds timeout) const;
  int fd_ = -1;
};

// A local service on 127.0.0.1: one thread accepts and runs `handler` for
// each connection (index counts from 0), each on its own thread when
// `threaded`, else in turn on the accepting thread.
class Service {
 public:
  using Handler = std::function<void(Socket&, int index)>;
  Service(Handler handler, bool threaded);
  ~Service();

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void accept_loop();
  Handler handler_;
  bool threaded_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A logged-in user running `zelvane mirror -p PORT app.localhost` against a devserver.
class Mirror {
 public:
  // The devserver gets `server_args` after "--auto-approve"; zelvane runs with `env` added.
  // `mirror_args` go to `zelvane mirror` before the domain.
  Mirror(std::uint16_t local_port, std::vector<std::string> server_args = {}, const test_support::EnvMap& env = {},
         std::vector<std::string> mirror_args = {});

  zelvane_test::Account& account() { return *account_; }
  test_support::Background& process() { return *process_; }
  // Where visitors connect: the devserver's public listener for this tunnel.
  const std::string& public_address() const { return account_->server().address(); }
  std::uint16_t public_port() const { return port_; }
  // A visitor's connection through the tunnel.
  Socket visit() const { return Socket::connect(public_address(), port_); }

 private:
  std::unique_ptr<zelvane_test::Account> account_;
  std::unique_ptr<test_support::Background> process_;
  std::uint16_t port_;
};

using test_support::open_fds;
using test_support::rss_kib;

}  // namespace faults_test
