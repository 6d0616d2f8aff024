// The tunnel client against a real zelvane-devserver process: its tunnel
// server's test switches and a forwarded connection end to end.
#include <gtest/gtest.h>

#include "devserver/tunnel_server.hpp"
#include "dravik_lib/client.hpp"
#include "test_support/devserver.hpp"
#include "tunnel_test/tunnel_fixture.hpp"

using namespace tunnel_test;

namespace {

// The devserver's built-in configuration registers this domain.

}  // namespace

TEST(TunnelProcess, TestSwitchesProduceTheClientTexts) {
  const struct {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"--tunnel-fault", "error-hello"},
       "An unexpected error occurred: server error: " + std::string(devserver::tunnel::k_error_hello_text)},
      {{"--tunnel-fault", "heartbeat-first"}, "An unexpected error occurred: unexpected initial non-hello message"},
      {{"--tunnel-fault", "expired-alert"}, "An unexpected error occurred: received fatal alert: CertificateExpired"},
      {{"--tunnel-secret", "shh"},
       "An unexpected error occurred: server requires authentication, but no client secret was provided"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    test_support::DevServer server(c.args);
    Pki pki(server.data_dir() / "ca");
    pki.provision(k_domain);
    Runtime runtime;
    auto client = runtime.block_on(Client::connect(pki.config(server.address(), 1, k_domain)));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().display(), c.expected);
  }
}

TEST(TunnelProcess, ForwardsAConnectionAndSurvivesACutOne) {
  test_support::DevServer server({"--tunnel-fault", "close-mid-transfer"});
  Pki pki(server.data_dir() / "ca");
  pki.provision(k_domain);
  Listener local;
  Runtime runtime;
  auto client = runtime.block_on(Client::connect(pki.config(server.address(), local.port(), k_domain)));
  ASSERT_TRUE(client) << client.error().display();
  const std::uint16_t port = client->remote_port();
  auto listening = runtime.start(std::move(*client).listen());

  for (int round = 0; round < 2; ++round) {
    Connection visitor = Connection::connect(server.address(), port);
    visitor.send("GET /big");
    auto service = local.accept();
    ASSERT_TRUE(service);
    EXPECT_EQ(service->receive(8), "GET /big");
    std::thread talker([&] {
      try {
        service->send(std::string(4 << 20, 'z'));
      } catch (const std::exception&) {
        // cut off by the server: expected
      }
    });
    const std::string got = visitor.receive_all(10s);
    talker.join();
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), std::size_t{4 << 20});
    EXPECT_TRUE(service->closed_within(5s));
  }
  EXPECT_EQ(listening.wait_for(0s), std::future_status::timeout);

  // Stopping the server ends the tunnel: listen returns success.
  server.process().signal(SIGKILL);
  ASSERT_EQ(listening.wait_for(10s), std::future_status::ready);
  auto result = listening.get();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error().display();
}

TEST(TunnelProcess, TimingFlagsKeepTheServiceDefaultsAndShortenTheLimits) {
  // The defaults are the service's own.
  const auto help = test_support::run({test_support::devserver_bin().string(), "--help"});
  ASSERT_EQ(help.exit_code, 0);
  for (const char* flag :
       {"--claim-timeout FLOAT:POSITIVE=10", "--handshake-timeout FLOAT:POSITIVE=10",
        "--heartbeat-interval FLOAT:POSITIVE=5", "--linger FLOAT:POSITIVE=1",
        "--request-head-timeout FLOAT:POSITIVE=30", "--keepalive-idle INT:INT in [1 - 32767]=15",
        "--keepalive-interval INT:INT in [1 - 32767]=5", "--keepalive-probes INT:INT in [1 - 127]=3"}) {
    EXPECT_NE(help.out.find(flag), std::string::npos) << flag;
  }

  // Short limits set on the command line apply: an unclaimed public
  // connection is dropped after the claim timeout, and a TLS handshake that
  // never starts is given up after the handshake timeout.
  test_support::DevServer server({"--claim-timeout", "0.3", "--handshake-timeout", "0.3"});
  Pki pki(server.data_dir() / "ca");
  pki.provision(k_domain);
  Runtime runtime;
  auto client = runtime.block_on(Client::connect(pki.config(server.address(), 1, k_domain)));
  ASSERT_TRUE(client) << client.error().display();
  Connection visitor = Connection::connect(server.address(), client->remote_port());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(visitor.closed_within(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

  Connection silent = Connection::connect(server.address(), 8443);
  EXPECT_TRUE(silent.closed_within(10s));
  EXPECT_TRUE(server.process().wait_for_output("TLS handshake with", 5s)) << server.process().err();
}
