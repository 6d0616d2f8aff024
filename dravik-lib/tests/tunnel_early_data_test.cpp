// A new forwarded connection's Accept as TLS 1.3 early data: it rides in the
// resumed handshake's first flight where client and server both take it; a
// server that refuses early data (no allowance in its tickets) or rejects it
// (allowance, but not taken) still gets Accept after the handshake; and a
// replay of the recorded first flight on a new connection is refused, since
// an identifier is claimed once.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "dravik_lib/client.hpp"
#include "tunnel_test/tunnel_fixture.hpp"

using namespace tunnel_test;
using dravik_lib::client::Client;

namespace {

// A TCP relay on port 8443 of its own loopback address to the tunnel server,
// which keeps what each client sent before the server's first byte: for a
// forwarded connection resumed with early data, the ClientHello and the
// early data, as an eavesdropper would record them.
class RecordingRelay {
 public:
  explicit RecordingRelay(std::string target)
      : target_(std::move(target)), address_(test_support::free_loopback_address()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in bound = endpoint(address_);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 || ::listen(listener_, 16) != 0) {
      throw std::runtime_error("relay: cannot listen on " + address_);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~RecordingRelay() {
    stop_ = true;
    thread_.join();
    for (auto& pair : pairs_) {
      ::close(pair.client);
      ::close(pair.server);
    }
    ::close(listener_);
  }

  const std::string& address() const { return address_; }
  // What each connection's client sent before the server's first byte, in the order of the connections.
  std::vector<std::string> first_flights() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> flights;
    for (const auto& pair : pairs_) flights.push_back(pair.first_flight);
    return flights;
  }

 private:
  struct Pair {
    int client = -1;
    int server = -1;
    std::string first_flight;
    bool server_spoke = false;
  };

  static sockaddr_in endpoint(const std::string& address) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(8443);
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    return where;
  }

  static void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  void run() {
    char chunk[16384];
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      {
        std::lock_guard guard(lock_);
        for (const auto& pair : pairs_) {
          fds.push_back({pair.client, POLLIN, 0});
          fds.push_back({pair.server, POLLIN, 0});
        }
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if ((fds[0].revents & POLLIN) != 0) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = endpoint(target_);
        if (client >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
          const int one = 1;
          ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          std::lock_guard guard(lock_);
          pairs_.push_back({client, server, {}, false});
        } else {
          if (client >= 0) ::close(client);
          ::close(server);
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        std::lock_guard guard(lock_);
        Pair& pair = pairs_[(i - 1) / 2];
        const bool from_client = fds[i].fd == pair.client;
        const ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
        const int to = from_client ? pair.server : pair.client;
        if (n <= 0) {
          ::shutdown(to, SHUT_WR);
          ::shutdown(fds[i].fd, SHUT_RD);
          continue;
        }
        if (from_client && !pair.server_spoke) pair.first_flight.append(chunk, static_cast<std::size_t>(n));
        if (!from_client) pair.server_spoke = true;
        write_all(to, chunk, static_cast<std::size_t>(n));
      }
    }
  }

  std::string target_;
  std::string address_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::vector<Pair> pairs_;  // guarded by lock_; only appended to
  std::thread thread_;
};

// One visitor through a tunnel of `k_domain`: a request reaches the local
// service and its answer the visitor.
void serve_one_visitor(const std::string& server_address, std::uint16_t public_port, Listener& local) {
  Connection visitor = Connection::connect(server_address, public_port);
  expect_request_served(visitor, local);
}

struct EarlyCase {
  const char* name;
  bool server_takes_early_data;     // false: as --no-early-data, tickets allow none
  std::vector<std::string> faults;  // "reject-early-data": tickets allow it, the server rejects it
  bool client_sends_early_data;     // Options::early_data
  const char* client_says;          // the client's debug event about its Accept, or nullptr for none
};

}  // namespace

TEST(TunnelEarlyData, AcceptRidesInTheFirstFlightOrFollowsTheHandshake) {
  const EarlyCase cases[] = {
      {"both take it", true, {}, true, "Accept went as TLS early data"},
      {"client option off", true, {}, false, nullptr},
      {"server takes none", false, {}, true, nullptr},
      {"server rejects it", true, {"reject-early-data"}, true, "the server rejected the early data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pki pki;
    pki.provision(k_domain);
    ServerSettings settings = ServerSettings::with_faults(c.faults);
    settings.early_data = c.server_takes_early_data;
    TunnelServer server(pki, settings);
    Listener local;
    Runtime runtime;
    CapturedLog log("debug");
    dravik_lib::client::Options options;
    options.early_data = c.client_sends_early_data;
    auto client =
        runtime.block_on(Client::connect(pki.config(server.address(), local.port(), k_domain, {}, 0, options)));
    ASSERT_TRUE(client) << client.error().display();
    const auto port = client->remote_port();
    auto listening = runtime.start(std::move(*client).listen());
    // Two visitors one after the other: each forwarded connection resumes, the second one too.
    serve_one_visitor(server.address(), port, local);
    serve_one_visitor(server.address(), port, local);
    EXPECT_EQ(listening.wait_for(0s), std::future_status::timeout);
    const std::string text = log.take();
    const auto count = [&](const std::string& needle) {
      std::size_t n = 0;
      for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count("accepted by"), 2u) << text;
    EXPECT_EQ(count("Accept went as TLS early data"),
              std::string(c.client_says ? c.client_says : "").starts_with("Accept") ? 2u : 0u)
        << text;
    EXPECT_EQ(count("the server rejected the early data"),
              std::string(c.client_says ? c.client_says : "").starts_with("the server") ? 2u : 0u)
        << text;
  }
}

TEST(TunnelEarlyData, AReplayedFirstFlightIsRefused) {
  Pki pki;
  pki.provision(k_domain);
  TunnelServer server(pki);
  RecordingRelay relay(server.address());
  Listener local;
  Runtime runtime;
  CapturedLog log("debug");
  auto client = runtime.block_on(Client::connect(pki.config(relay.address(), local.port(), k_domain)));
  ASSERT_TRUE(client) << client.error().display();
  const auto port = client->remote_port();
  auto listening = runtime.start(std::move(*client).listen());
  serve_one_visitor(server.address(), port, local);

  // The control connection's flight, then the forwarded connection's: its
  // ClientHello with the Accept as early data, sent once more as it was.
  const auto flights = relay.first_flights();
  ASSERT_EQ(flights.size(), 2u);
  Connection replay = Connection::connect(server.address(), 8443);
  replay.send(flights[1]);
  const auto [answer, end] = replay.receive_to_end(5s);
  // The server took the replayed early data at the TLS level (its flight
  // came back) and then refused the Accept: its identifier was claimed already.
  EXPECT_FALSE(answer.empty());
  EXPECT_NE(end, Connection::End::still_open);
  EXPECT_EQ(listening.wait_for(0s), std::future_status::timeout);
  const std::string text = log.take();
  EXPECT_NE(text.find("Accept went as TLS early data"), std::string::npos) << text;
  EXPECT_NE(text.find("early-data Accept from"), std::string::npos) << text;
  EXPECT_NE(text.find("refused: claimed already or never announced"), std::string::npos) << text;
  EXPECT_EQ(text.find("accepted by", text.find("accepted by") + 1), std::string::npos) << "claimed twice: " << text;
}
