// Fixtures for tunnel tests: io threads, a temporary home holding the client's
// certificate files issued by a devserver CA, the tunnel server in process on
// its own loopback address, and blocking sockets that play the public client
// and the local service.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>

#include "devserver/ca.hpp"
#include "devserver/services.hpp"
#include "devserver/tunnel_registry.hpp"
#include "dravik_lib/client.hpp"
#include "dravik_lib/shared/delimited.hpp"
#include "dravik_lib/shared/tls_stream.hpp"
#include "test_support/async.hpp"
#include "test_support/sockets.hpp"
#include "test_support/temp_home.hpp"

namespace tunnel_test {

using namespace std::chrono_literals;

using test_support::Runtime;

// A devserver CA and the client identities it issued, kept in memory: a
// tunnel client gets them through its TunnelConfig, never from a home folder.
class Pki {
 public:
  // With a fresh CA of its own.
  Pki();
  // With the CA kept in `ca_dir` (for instance a devserver process's), left in place afterwards.
  explicit Pki(const std::filesystem::path& ca_dir);
  ~Pki();

  const std::shared_ptr<devserver::Ca>& ca() const { return ca_; }
  // Issues a client certificate for `domain` through a CSR and keeps it with its key.
  void provision(const std::string& domain, long lifetime_s = 3600);
  // Replaces the trusted CA text that configurations get.
  void write_ca_pem(const std::string& text) { trust_pem_ = text; }
  // The identity issued for `domain` (throws when there is none).
  dravik_lib::client::Identity identity(const std::string& domain) const;
  const std::string& trust_pem() const { return trust_pem_; }

  // A client configuration: `domain`'s identity, this CA, the server at
  // `server_host`, the local service on 127.0.0.1:`local_port`.
  dravik_lib::client::TunnelConfig config(const std::string& server_host, std::uint16_t local_port,
                                          const std::string& domain = "app.localhost",
                                          std::optional<std::string> secret = {}, std::uint16_t requested_port = 0,
                                          dravik_lib::client::Options options = {}) const;

 private:
  std::filesystem::path ca_dir_;
  bool own_ca_dir_ = true;
  std::shared_ptr<devserver::Ca> ca_;
  std::string trust_pem_;
  std::map<std::string, dravik_lib::client::Identity> identities_;
};

// Settings of an in-process tunnel server.
struct ServerSettings {
  std::vector<std::string> domains = {"app.localhost"};
  std::vector<std::string> faults;
  std::optional<std::string> secret;
  std::string address;         // empty: a free loopback address
  devserver::Timings timings;  // the service's own by default; tests shorten them
  bool early_data = true;      // false: as --no-early-data

  // The default settings with these test switches.
  static ServerSettings with_faults(std::vector<std::string> names) {
    ServerSettings settings;
    settings.faults = std::move(names);
    return settings;
  }
  // The default settings with a shared secret.
  static ServerSettings with_secret(std::string value) {
    ServerSettings settings;
    settings.secret = std::move(value);
    return settings;
  }
};

// The devserver's tunnel server, in this process, on port 8443 of its own address.
class TunnelServer {
 public:
  TunnelServer(const Pki& pki, ServerSettings settings = {});
  ~TunnelServer();

  const std::string& address() const { return services_.options.tunnel_address; }
  devserver::TunnelRegistry& registry() const { return *services_.tunnels; }

 private:
  devserver::Services services_;
  std::unique_ptr<Runtime> runtime_;
};

// A scripted TLS server on port 8443 of its own loopback address, with an
// identity from the CA: each accepted connection runs the script with its
// index (0 for the first connection).
class ScriptedServer {
 public:
  using Framed = dravik_lib::shared::ServerDelimited<dravik_lib::shared::TlsStream>;
  using Script = std::function<boost::asio::awaitable<void>(Framed&, int index)>;

  struct Settings {
    std::vector<std::string> names = {"app.localhost"};  // names of the server certificate
    bool tls12_only = false;                             // refuse TLS 1.3 (alerts then arrive within the handshake)
    bool refuse_as_expired = false;                      // fail every client certificate as expired
  };

  ScriptedServer(const Pki& pki, Script script, Settings settings);
  ScriptedServer(const Pki& pki, Script script) : ScriptedServer(pki, std::move(script), Settings()) {}
  ~ScriptedServer();

  const std::string& address() const { return address_; }
  // How many TLS connections completed their handshake.
  int handshakes() const { return handshakes_.load(); }

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket, int index);

  Script script_;
  std::string address_;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<int> connections_{0};
  std::atomic<int> handshakes_{0};
  std::unique_ptr<Runtime> runtime_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
};

using test_support::Connection;
using test_support::Listener;

// A port on 127.0.0.1 where nothing listens.
std::uint16_t unused_local_port();

// `size` bytes of a pattern that differs per `seed`, so lost, misrouted or
// reordered bytes show.
std::string pattern(std::size_t size, int seed);

// Readable endings in failure messages.
std::ostream& operator<<(std::ostream& out, Connection::End end);

// A request from `visitor` reaches the local service at `local` and its
// answer comes back (checked with test expectations); both connections stay
// open. Returns the service's end, when it was accepted.
std::optional<Connection> expect_request_served(Connection& visitor, Listener& local);

// The names the tunnel tests share.
using boost::asio::awaitable;
using dravik_lib::client::Client;
using dravik_lib::shared::ClientMessage;
using dravik_lib::shared::Delimited;
using dravik_lib::shared::ServerMessage;
using dravik_lib::shared::TlsStream;
using dravik_lib::shared::Uuid;
namespace client_message = dravik_lib::shared::client_message;
namespace server_message = dravik_lib::shared::server_message;
using Framed = ScriptedServer::Framed;

// Waits `duration` on the coroutine's executor.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);
// Waits (up to 5 s) until `flag` is set.
boost::asio::awaitable<void> wait_for_flag(const std::atomic<bool>& flag);

// Sets ZELVANE_LOG for the scope (nullptr: leaves it unset) and captures
// standard error, for tests of the client's diagnostic events.
class CapturedLog {
 public:
  explicit CapturedLog(const char* level);
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  std::string take();

 private:
  bool taken_ = false;
};

// The domain the tests serve: the devserver's built-in configuration registers it.
inline constexpr const char* k_domain = "app.localhost";

}  // namespace tunnel_test
