// The devserver's tunnel server seen through the raw control protocol: hello
// forms and refusals, heartbeats, announcements and claiming by Accept, and a
// public connection nobody claims dropped after the claim timeout.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "dravik_lib/client.hpp"
#include "tunnel_test/tunnel_fixture.hpp"

using namespace tunnel_test;
using Reply = dravik_lib::error::Result<std::optional<ServerMessage>>;

namespace {

// A tunnel client for opening raw connections to `server` with the domain's certificate.
struct RawSide {
  RawSide(const Pki& pki, const TunnelServer& server) {
    auto connected = runtime.block_on(Client::connect(pki.config(server.address(), 1, k_domain)));
    if (!connected) throw std::runtime_error(connected.error().display());
    client.emplace(std::move(*connected));
  }

  // A new framed connection to the server.
  std::unique_ptr<Delimited<TlsStream>> open() {
    auto stream = runtime.block_on(client->open_tls_control());
    if (!stream) throw std::runtime_error(stream.error().display());
    return std::make_unique<Delimited<TlsStream>>(std::move(*stream));
  }

  dravik_lib::error::Result<void> send(Delimited<TlsStream>& framed, dravik_lib::shared::ClientMessage message) {
    return runtime.block_on(
        [](Delimited<TlsStream>* f, dravik_lib::shared::ClientMessage m) -> awaitable<dravik_lib::error::Result<void>> {
          co_return co_await f->send(std::move(m));
        }(&framed, std::move(message)));
  }

  Reply receive(Delimited<TlsStream>& framed) {
    return runtime.block_on(
        [](Delimited<TlsStream>* f) -> awaitable<Reply> { co_return co_await f->recv_timeout(); }(&framed));
  }

  Runtime runtime;
  std::optional<Client> client;
};

}  // namespace

TEST(TunnelServer, HelloOpensTheRequestedPortAndHeartbeatsFollow) {
  Pki pki;
  pki.provision(k_domain);
  ServerSettings settings;
  settings.timings.heartbeat_interval_s = 0.2;  // the service's is 5 s
  TunnelServer server(pki, settings);
  RawSide raw(pki, server);
  auto control = raw.open();
  const std::uint16_t wanted = unused_local_port();
  // The port-only form takes the domain from the TLS server name.
  ASSERT_TRUE(raw.send(*control, client_message::Hello(dravik_lib::shared::PortOnly(wanted))));
  auto hello = raw.receive(*control);
  ASSERT_TRUE(hello && *hello);
  EXPECT_EQ(**hello, ServerMessage(server_message::Hello(wanted)));
  auto beat = raw.receive(*control);  // within the reply limit
  ASSERT_TRUE(beat && *beat) << (beat ? "end of stream" : beat.error().display());
  EXPECT_EQ(**beat, ServerMessage(server_message::Heartbeat()));
}

TEST(TunnelServer, HellosTheServerCannotHonourAreAnsweredWithError) {
  Pki pki;
  pki.provision(k_domain);
  TunnelServer server(pki, [] {
    ServerSettings settings;
    settings.domains = {k_domain, "second.localhost"};
    return settings;
  }());
  RawSide raw(pki, server);
  const Listener busy(0, server.address());
  const struct {
    dravik_lib::shared::HelloRequest request;
    std::string expected;
  } cases[] = {
      {dravik_lib::shared::WithDomain("second.localhost", 0),
       "the hello's domain second.localhost differs from the TLS server name app.localhost"},
      {dravik_lib::shared::WithDomain(k_domain, busy.port()),
       "cannot open public port " + std::to_string(busy.port()) + ": Address already in use"},
  };
  for (const auto& c : cases) {
    auto control = raw.open();
    ASSERT_TRUE(raw.send(*control, client_message::Hello(c.request)));
    auto reply = raw.receive(*control);
    ASSERT_TRUE(reply && *reply);
    EXPECT_EQ(**reply, ServerMessage(server_message::Error(c.expected)));
  }
}

TEST(TunnelServer, PublicConnectionsAreAnnouncedAndJoinedToTheirAccept) {
  Pki pki;
  pki.provision(k_domain);
  TunnelServer server(pki);
  RawSide raw(pki, server);
  auto control = raw.open();
  ASSERT_TRUE(raw.send(*control, client_message::Hello(dravik_lib::shared::WithDomain(k_domain, 0))));
  auto hello = raw.receive(*control);
  ASSERT_TRUE(hello && *hello);
  const auto port = std::get<server_message::Hello>(**hello).port;
  EXPECT_EQ(server.registry().port_for(k_domain), port);

  Connection visitor = Connection::connect(server.address(), port);
  visitor.send("early");
  auto announced = raw.receive(*control);
  ASSERT_TRUE(announced && *announced);
  ASSERT_TRUE(std::holds_alternative<server_message::Connection>(**announced));
  const Uuid id = std::get<server_message::Connection>(**announced).id;

  // An Accept for an id nobody announced is simply closed.
  auto stranger = raw.open();
  ASSERT_TRUE(raw.send(*stranger, client_message::Accept(Uuid::random())));
  auto nothing = raw.receive(*stranger);
  ASSERT_TRUE(nothing) << nothing.error().display();
  EXPECT_FALSE(*nothing);

  auto claim = raw.open();
  ASSERT_TRUE(raw.send(*claim, client_message::Accept(id)));
  auto parts = std::move(*claim).into_stream();
  auto exchange = [](TlsStream* stream) -> awaitable<std::string> {
    const std::string answer = "answer";
    co_await boost::asio::async_write(*stream, boost::asio::buffer(answer), zelvane_core::async::use_nothrow);
    std::string got(5, '\0');
    auto [ec, n] =
        co_await boost::asio::async_read(*stream, boost::asio::buffer(got), zelvane_core::async::use_nothrow);
    co_return got.substr(0, n);
  };
  EXPECT_EQ(raw.runtime.block_on(exchange(&parts.stream)), "early");
  EXPECT_EQ(visitor.receive(6), "answer");

  // A second claim of the same id finds nothing.
  auto again = raw.open();
  ASSERT_TRUE(raw.send(*again, client_message::Accept(id)));
  auto closed = raw.receive(*again);
  ASSERT_TRUE(closed);
  EXPECT_FALSE(*closed);
}

TEST(TunnelSessions, UnclaimedPublicConnectionIsDroppedAfterTheClaimTimeout) {
  Pki pki;
  pki.provision(k_domain);
  ServerSettings settings;
  settings.timings.claim_timeout_s = 0.3;  // the service's is 10 s (zelvane-devserver --help)
  TunnelServer server(pki, settings);
  Runtime runtime;
  // Connected, but never listening: nobody claims the announced connection.
  auto client = runtime.block_on(Client::connect(pki.config(server.address(), 1, k_domain)));
  ASSERT_TRUE(client);
  Connection visitor = Connection::connect(server.address(), client->remote_port());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(visitor.closed_within(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}
