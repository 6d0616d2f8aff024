// Blocking loopback TCP for tests that play a peer by hand: a connection with
// time limits on every wait, and a listener (which, left unaccepted, is a
// server that stalls).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {
using namespace std::chrono_literals;

// A blocking TCP connection with time limits on every wait.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Connection();

  static Connection connect(const std::string& address, std::uint16_t port);

  // Sends everything; throws when the connection fails or accepts nothing for 5 seconds.
  void send(const std::string& bytes);
  // Up to `count` bytes: fewer only at end of stream or when `timeout` passes.
  std::string receive(std::size_t count, std::chrono::milliseconds timeout = 5000ms);
  // Everything until the peer closes; nothing more arrives after `timeout`.
  std::string receive_all(std::chrono::milliseconds timeout = 5000ms);
  // True when the peer closes (or resets) within `timeout`; data read meanwhile is discarded.
  bool closed_within(std::chrono::milliseconds timeout);
  // How the input of a connection ended.
  enum class End { clean, reset, still_open };
  // Everything until the peer closes and how it closed (still_open: nothing arrived for `timeout`).
  std::pair<std::string, End> receive_to_end(std::chrono::milliseconds timeout = 5000ms);
  void shutdown_send();
  void close();

 private:
  // Waits for input; false on timeout.
  bool wait_readable(std::chrono::milliseconds timeout) const;
  int fd_ = -1;
};

// A listening TCP socket, by default on 127.0.0.1 with a free port. Left
// unaccepted it is a server that stalls: connections complete in the kernel
// and then hear nothing.
class Listener {
 public:
  // Listens on `port` (0: any free port) of `address` with an accept queue of `backlog`.
  explicit Listener(std::uint16_t port = 0, const std::string& address = "127.0.0.1", int backlog = 64);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::uint16_t port() const { return port_; }
  std::optional<Connection> accept(std::chrono::milliseconds timeout = 5000ms);
  // Fills the accept queue with connections of its own that nobody accepts,
  // so that the kernel drops further SYNs and a TCP connect waits forever
  // (give the listener a backlog of 0).
  void fill_accept_queue();
  void close();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string address_;
  std::vector<int> fillers_;
};

}  // namespace test_support
