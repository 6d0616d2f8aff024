// A tunnel server written with plain OpenSSL on blocking sockets, for tests
// that need TLS behaviour our own stream never produces (KeyUpdate requests,
// session tickets mid-stream, renegotiation, records cut short): it answers
// the client's Hello, announces one connection, and hands the forwarded TLS
// connection to a script.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tunnel_test/tunnel_fixture.hpp"

namespace tunnel_test {

class RawTlsServer {
 public:
  // Runs on the forwarded connection once its Accept has been read. The socket is blocking.
  using Script = std::function<void(SSL* ssl, int fd)>;

  struct Settings {
    bool tls12_only = false;  // TLS 1.2 (for renegotiation)
  };

  RawTlsServer(const Pki& pki, Settings settings, Script script);
  ~RawTlsServer();
  RawTlsServer(const RawTlsServer&) = delete;
  RawTlsServer& operator=(const RawTlsServer&) = delete;

  const std::string& address() const { return address_; }
  // The public port the Hello reply announces.
  static constexpr std::uint16_t k_public_port = 5000;
  // True once the script has returned.
  bool script_done() const { return script_done_.load(); }
  // What went wrong outside the script (accept, handshake, framing), if anything.
  std::string failure() const;

 private:
  void run();
  // An accepted connection after its handshake, or nullptr.
  SSL* accept_tls(int& fd);

  Script script_;
  std::string address_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> script_done_{false};
  std::string failure_;
  mutable std::mutex failure_mutex_;
  std::thread thread_;
};

// Reads one NUL-terminated frame byte by byte, so nothing after it is consumed.
std::string read_frame(SSL* ssl);
// SSL_write of all of `bytes`; false on failure.
bool write_all(SSL* ssl, const std::string& bytes);

}  // namespace tunnel_test
