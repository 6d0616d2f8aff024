// Warm connections at a real devserver process: a forwarded connection opened
// before its visitor arrived waits for its Accept and then serves the visitor;
// past --max-warm-per-tunnel or --max-tunnel-connections the newest is closed
// with a log line, and one that waits longer than --warm-idle-timeout is closed.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "dravik_lib/client.hpp"
#include "test_support/devserver.hpp"
#include "tunnel_test/tunnel_fixture.hpp"

using namespace tunnel_test;

namespace {

// A tunnel whose control connection the test reads itself, so that it sees
// each Connection message, and the client whose settings open further
// connections to the same server (its own tunnel stays unused).
class ManualTunnel {
 public:
  explicit ManualTunnel(std::vector<std::string> args) : server_(std::move(args)), pki_(server_.data_dir() / "ca") {
    pki_.provision(k_domain);
    auto client = runtime_.block_on(Client::connect(pki_.config(server_.address(), 1, k_domain)));
    if (!client) throw std::runtime_error(client.error().display());
    client_.emplace(std::move(*client));
    control_.emplace(open());
    ClientMessage hello = client_message::Hello(dravik_lib::shared::WithDomain(k_domain, 0));
    if (!runtime_.block_on(control_->send(std::move(hello)))) throw std::runtime_error("hello not sent");
    auto reply = runtime_.block_on(control_->recv_timeout());
    const auto* assigned = reply && *reply ? std::get_if<server_message::Hello>(&**reply) : nullptr;
    if (assigned == nullptr) throw std::runtime_error("no hello reply");
    public_port_ = assigned->port;
  }

  // A new TLS connection to the tunnel server that has sent nothing yet.
  Delimited<TlsStream> open() {
    auto stream = runtime_.block_on(client_->open_tls_control());
    if (!stream) throw std::runtime_error(stream.error().display());
    return Delimited<TlsStream>(std::move(*stream), 1500ms);
  }

  // True when the server closed `connection` within its reply limit.
  bool closed(Delimited<TlsStream>& connection) {
    auto message = runtime_.block_on(connection.recv_timeout());
    if (message) return !*message;
    return message.error().core().kind() != zelvane_core::error::Error::Kind::Timeout;
  }
  // True when the server closed `connection` within `limit` (whole reply limits).
  bool closed_within(Delimited<TlsStream>& connection, std::chrono::steady_clock::duration limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      if (closed(connection)) return true;
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  // The id of the next Connection message on the control connection (heartbeats skipped).
  std::optional<Uuid> next_connection() {
    for (int i = 0; i < 10; ++i) {
      auto message = runtime_.block_on(control_->recv_message());
      if (!message || !*message) return std::nullopt;
      if (const auto* connection = std::get_if<server_message::Connection>(&**message)) return connection->id;
    }
    return std::nullopt;
  }

  Connection visitor() { return Connection::connect(server_.address(), public_port_); }
  test_support::DevServer& server() { return server_; }
  Runtime& runtime() { return runtime_; }

 private:
  test_support::DevServer server_;
  Pki pki_;
  Runtime runtime_;
  std::optional<Client> client_;
  std::optional<Delimited<TlsStream>> control_;
  std::uint16_t public_port_ = 0;
};

// Claims `id` on `warm` and checks that the visitor's bytes flow both ways through it.
void serve_visitor(ManualTunnel& tunnel, Delimited<TlsStream>& warm, Connection& visitor, const Uuid& id) {
  visitor.send("ping");
  ClientMessage accept = client_message::Accept(id);
  ASSERT_TRUE(tunnel.runtime().block_on(warm.send(std::move(accept))));
  auto parts = std::move(warm).into_stream();
  std::string got = parts.leftover;
  char buffer[16];
  while (got.size() < 4) {
    auto [ec, n] = tunnel.runtime().block_on(
        parts.stream.async_read_some(boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable)));
    ASSERT_FALSE(ec) << ec.message();
    got.append(buffer, n);
  }
  EXPECT_EQ(got, "ping");
  auto [ec, n] = tunnel.runtime().block_on(boost::asio::async_write(parts.stream, boost::asio::buffer("pong", 4),
                                                                    boost::asio::as_tuple(boost::asio::use_awaitable)));
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(visitor.receive(4), "pong");
}

}  // namespace

TEST(TunnelWarm, AConnectionOpenedAheadServesTheNextVisitor) {
  ManualTunnel tunnel({"--warm-idle-timeout", "30"});
  auto warm = tunnel.open();
  // It may send nothing for a while: it is waiting for a visitor.
  EXPECT_FALSE(tunnel.closed(warm));
  Connection visitor = tunnel.visitor();
  const auto id = tunnel.next_connection();
  ASSERT_TRUE(id);
  serve_visitor(tunnel, warm, visitor, *id);
  EXPECT_TRUE(tunnel.server().process().wait_for_output("connection " + id->to_string() + " accepted", 5s));
}

TEST(TunnelWarm, TheNewestPastACapIsClosedWithALogLine) {
  const struct {
    std::vector<std::string> args;
    int visitors;  // public connections waiting before the warm ones arrive
    int admitted;  // warm connections that fit
    std::string line;
  } cases[] = {
      {{"--max-warm-per-tunnel", "2"}, 0, 2, "closed: 2 waiting already (--max-warm-per-tunnel)"},
      {{"--max-warm-per-tunnel", "0"}, 0, 0, "closed: 0 waiting already (--max-warm-per-tunnel)"},
      {{"--max-tunnel-connections", "3"}, 1, 2, "closed: 3 connections already (--max-tunnel-connections)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    ManualTunnel tunnel(c.args);
    std::vector<Connection> visitors;
    for (int i = 0; i < c.visitors; ++i) {
      visitors.push_back(tunnel.visitor());
      ASSERT_TRUE(tunnel.next_connection());
    }
    std::vector<Delimited<TlsStream>> admitted;
    for (int i = 0; i < c.admitted; ++i) admitted.push_back(tunnel.open());
    auto newest = tunnel.open();
    // Closed after the server's 1 s grace for a first message; on a loaded
    // machine that can take longer than one 1.5 s reply limit.
    EXPECT_TRUE(tunnel.closed_within(newest, 8s));
    EXPECT_TRUE(tunnel.server().process().wait_for_output("app.localhost: warm connection from", 5s));
    EXPECT_TRUE(tunnel.server().process().wait_for_output(c.line, 5s)) << tunnel.server().process().err();
    for (auto& connection : admitted) EXPECT_FALSE(tunnel.closed(connection));

    // An Accept that follows its handshake at once is still served at the warm cap.
    if (c.visitors > 0) continue;
    Connection visitor = tunnel.visitor();
    const auto id = tunnel.next_connection();
    ASSERT_TRUE(id);
    auto fresh = tunnel.open();
    serve_visitor(tunnel, fresh, visitor, *id);
  }
}

TEST(TunnelWarm, AWarmConnectionIsClosedAfterTheIdleLimit) {
  ManualTunnel tunnel({"--warm-idle-timeout", "2"});
  auto warm = tunnel.open();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(tunnel.closed(warm));  // 1.5 s
  EXPECT_TRUE(tunnel.closed_within(warm, 8s - (std::chrono::steady_clock::now() - start)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(tunnel.server().process().wait_for_output("closed: no Accept within 2 s (--warm-idle-timeout)", 5s))
      << tunnel.server().process().err();
}
