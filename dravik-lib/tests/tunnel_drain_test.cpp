// The orderly stop of a tunnel client: a drain closes the control connection
// at once (no new visitor reaches the local service), lets the running
// forwarded connections finish within its limit, cancels what is left at the
// limit, and says how many were draining and left.
#include <gtest/gtest.h>

#include <thread>

#include "dravik_lib/client.hpp"
#include "dravik_lib/forwarded.hpp"
#include "tunnel_test/tunnel_fixture.hpp"

using namespace tunnel_test;
using dravik_lib::client::DrainResult;

namespace {

// A listening tunnel and a visitor joined to the local service.
struct Draining {
  Draining() {
    pki.provision(k_domain);
    server = std::make_unique<TunnelServer>(pki);
    auto client = runtime.block_on(Client::connect(pki.config(server->address(), local.port(), k_domain)));
    if (!client) throw std::runtime_error(client.error().display());
    public_port = client->remote_port();
    forwarded = client->forwarded();
    listening = runtime.start(std::move(*client).listen());
  }

  // A visitor whose first byte reached the local service.
  std::pair<Connection, Connection> joined() {
    Connection visitor = Connection::connect(server->address(), public_port);
    visitor.send("x");
    auto service = local.accept();
    if (!service || service->receive(1) != "x") throw std::runtime_error("visitor not joined");
    return {std::move(visitor), std::move(*service)};
  }

  void wait_open(std::size_t count) {
    for (int i = 0; i < 200 && forwarded->counts().open != count; ++i) std::this_thread::sleep_for(10ms);
  }

  Pki pki;
  std::unique_ptr<TunnelServer> server;
  Listener local;
  Runtime runtime;
  std::uint16_t public_port = 0;
  std::shared_ptr<dravik_lib::client::ForwardedConnections> forwarded;
  std::future<std::optional<dravik_lib::error::Result<void>>> listening;
};

}  // namespace

TEST(TunnelDrain, RunningConnectionsFinishWhileTheControlConnectionIsClosedAtOnce) {
  Draining tunnel;
  auto [visitor, service] = tunnel.joined();
  tunnel.wait_open(1);
  EXPECT_EQ(tunnel.forwarded->counts().open, 1u);

  auto drained = tunnel.runtime.start(tunnel.forwarded->drain(10s));
  // listen returns success: the control connection is closed, so the server
  // forgets the tunnel and routes no new visitor here.
  ASSERT_EQ(tunnel.listening.wait_for(5s), std::future_status::ready);
  const auto listened = tunnel.listening.get();
  ASSERT_TRUE(listened && *listened);
  for (int i = 0; i < 100 && !tunnel.server->registry().list().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(tunnel.server->registry().list().empty());
  EXPECT_FALSE(tunnel.local.accept(300ms)) << "a visitor reached the local service after the drain began";

  // The running connection still carries bytes both ways, then ends by itself.
  visitor.send("still here");
  EXPECT_EQ(service.receive(10), "still here");
  const std::string reply(256 * 1024, 'r');
  std::thread answer([&service = service, &reply] { service.send(reply); });
  EXPECT_EQ(visitor.receive(reply.size(), 10s).size(), reply.size());
  answer.join();
  EXPECT_EQ(drained.wait_for(0s), std::future_status::timeout) << "the drain ended while a connection ran";
  visitor.close();
  EXPECT_TRUE(service.closed_within(5s));
  service.close();
  ASSERT_EQ(drained.wait_for(5s), std::future_status::ready);
  const DrainResult result = *drained.get();
  EXPECT_EQ(result.draining, 1u);
  EXPECT_EQ(result.left, 0u);
  EXPECT_TRUE(tunnel.forwarded->stopped());
}

TEST(TunnelDrain, WhatIsLeftAtTheLimitIsCancelledAndCounted) {
  Draining tunnel;
  auto first = tunnel.joined();
  auto second = tunnel.joined();
  tunnel.wait_open(2);
  const auto start = std::chrono::steady_clock::now();
  auto result = tunnel.runtime.block_on(tunnel.forwarded->drain(300ms));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.draining, 2u);
  EXPECT_EQ(result.left, 2u);
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 5s);
  // Both joins were ended: each local connection and each visitor sees it.
  EXPECT_TRUE(first.second.closed_within(5s));
  EXPECT_TRUE(second.second.closed_within(5s));
  EXPECT_TRUE(first.first.closed_within(5s));
  tunnel.wait_open(0);
  EXPECT_EQ(tunnel.forwarded->counts().open, 0u);

  // A drain with nothing running returns at once.
  auto again = tunnel.runtime.block_on(tunnel.forwarded->drain(10s));
  EXPECT_EQ(again.draining, 0u);
}

TEST(TunnelDrain, TwoTunnelsInOneProcessStopApart) {
  Pki pki;
  pki.provision(k_domain);
  pki.provision("other.localhost");
  ServerSettings settings;
  settings.domains = {k_domain, "other.localhost"};
  TunnelServer server(pki, settings);
  Listener first_local, second_local;
  Runtime runtime;
  auto first = runtime.block_on(Client::connect(pki.config(server.address(), first_local.port(), k_domain)));
  dravik_lib::client::Options short_limits;
  short_limits.local_connect_timeout = 500ms;
  auto second = runtime.block_on(
      Client::connect(pki.config(server.address(), second_local.port(), "other.localhost", {}, 0, short_limits)));
  ASSERT_TRUE(first && second);
  const auto first_port = first->remote_port(), second_port = second->remote_port();
  auto first_set = first->forwarded();
  auto first_listening = runtime.start(std::move(*first).listen());
  auto second_listening = runtime.start(std::move(*second).listen());

  runtime.block_on(first_set->drain(1s));
  ASSERT_EQ(first_listening.wait_for(5s), std::future_status::ready);
  // The other tunnel carries on.
  EXPECT_EQ(second_listening.wait_for(0s), std::future_status::timeout);
  Connection visitor = Connection::connect(server.address(), second_port);
  visitor.send("hi");
  auto service = second_local.accept();
  ASSERT_TRUE(service);
  EXPECT_EQ(service->receive(2), "hi");
  EXPECT_NE(first_port, second_port);
}

// Past Options::max_open joined connections, a Connection is claimed and
// closed: the visitor's connection ends, the local service never sees it, and
// the refusal is counted; once a joined connection ends, visitors get through again.
TEST(TunnelBounds, PastTheOpenBoundAConnectionIsRefusedWithoutALocalConnect) {
  Pki pki;
  pki.provision(k_domain);
  TunnelServer server(pki);
  Listener local;
  Runtime runtime;
  dravik_lib::client::Options options;
  options.max_open = 1;
  options.stats = std::make_shared<dravik_lib::client::Stats>();
  auto client = runtime.block_on(Client::connect(pki.config(server.address(), local.port(), k_domain, {}, 0, options)));
  ASSERT_TRUE(client) << client.error().display();
  const auto port = client->remote_port();
  auto forwarded = client->forwarded();
  auto listening = runtime.start(std::move(*client).listen());

  Connection first = Connection::connect(server.address(), port);
  first.send("1");
  auto service = local.accept();
  ASSERT_TRUE(service);
  EXPECT_EQ(service->receive(1), "1");
  for (int i = 0; i < 200 && forwarded->counts().open != 1; ++i) std::this_thread::sleep_for(10ms);

  Connection second = Connection::connect(server.address(), port);
  second.send("2");
  EXPECT_TRUE(second.closed_within(5s));
  EXPECT_FALSE(local.accept(300ms)) << "the refused connection reached the local service";
  const auto counts = forwarded->counts();
  EXPECT_EQ(counts.refused, 1u);
  EXPECT_EQ(counts.open, 1u);
  EXPECT_TRUE(counts.at_open_bound());
  EXPECT_EQ(options.stats->snapshot().refused, 1u);

  // The joined one still works; when it ends, the next visitor is joined.
  first.send("x");
  EXPECT_EQ(service->receive(1), "x");
  first.close();
  EXPECT_TRUE(service->closed_within(5s));
  service->close();
  for (int i = 0; i < 200 && forwarded->counts().open != 0; ++i) std::this_thread::sleep_for(10ms);
  Connection third = Connection::connect(server.address(), port);
  third.send("3");
  auto again = local.accept();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->receive(1), "3");
}
