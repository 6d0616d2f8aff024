// Client::connect against the devserver's tunnel server and scripted TLS
// servers: the hello exchange and every failure text a user can meet.
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include "devserver/tunnel_server.hpp"
#include "dravik_lib/client.hpp"
#include "tunnel_test/tunnel_fixture.hpp"
#include "zelvane_core/log.hpp"

using namespace tunnel_test;
using Kind = zelvane_core::error::Error::Kind;

namespace {

dravik_lib::error::Result<Client> connect(Runtime& runtime, const Pki& pki, const std::string& server,
                                          const std::string& domain = k_domain, std::optional<std::string> secret = {},
                                          std::uint16_t requested_port = 0) {
  return runtime.block_on(Client::connect(pki.config(server, 3000, domain, std::move(secret), requested_port)));
}

// Reads the client's Hello, then runs `reply`.
ScriptedServer::Script after_hello(std::function<boost::asio::awaitable<void>(Framed&)> reply) {
  return [reply](Framed& framed, int) -> boost::asio::awaitable<void> {
    auto hello = co_await framed.recv_timeout();
    if (!hello || !*hello || !std::holds_alternative<client_message::Hello>(**hello)) co_return;
    co_await reply(framed);
  };
}

}  // namespace

TEST(TunnelConnect, HelloAssignsAPublicPortAndRegistersTheTunnel) {
  Pki pki;
  pki.provision(k_domain);
  TunnelServer server(pki);
  Runtime runtime;
  {
    // Port 0 asks for any free port.
    auto client = connect(runtime, pki, server.address());
    ASSERT_TRUE(client) << client.error().display();
    EXPECT_NE(client->remote_port(), 0);
    EXPECT_EQ(server.registry().port_for(k_domain), client->remote_port());
    // The public port really listens on the tunnel address.
    EXPECT_NO_THROW(Connection::connect(server.address(), client->remote_port()));

    // A specific free port is granted as asked.
    const std::uint16_t wanted = unused_local_port();
    auto second = connect(runtime, pki, server.address(), k_domain, {}, wanted);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->remote_port(), wanted);
  }
  // Dropping the clients closes their control connections and the server forgets the tunnels.
  for (int i = 0; i < 100 && !server.registry().list().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(server.registry().list().empty());
}

TEST(TunnelConnect, RemotePortIsTheOneTheServerAnswers) {
  Pki pki;
  pki.provision(k_domain);
  ClientMessage seen;
  ScriptedServer server(pki, [&seen](Framed& framed, int) -> boost::asio::awaitable<void> {
    auto hello = co_await framed.recv_timeout();
    if (hello && *hello) seen = **hello;
    co_await framed.send(server_message::Hello(4321));
    co_await framed.recv_message();
  });
  Runtime runtime;
  auto client = connect(runtime, pki, server.address(), k_domain, {}, 1234);
  ASSERT_TRUE(client) << client.error().display();
  EXPECT_EQ(client->remote_port(), 4321);
  EXPECT_EQ(seen, ClientMessage(client_message::Hello(dravik_lib::shared::WithDomain(k_domain, 1234))));
}

TEST(TunnelConnect, ServerRefusalsBecomeTheirTexts) {
  const struct {
    const char* name;
    ServerSettings settings;
    std::optional<std::string> client_secret;
    long lifetime_s;
    std::string expected;  // the whole display text, or a part of it when `exact` is false
    bool exact;
  } cases[] = {
      {"error reply",
       ServerSettings::with_faults({"error-hello"}),
       {},
       3600,
       "An unexpected error occurred: server error: " + std::string(devserver::tunnel::k_error_hello_text),
       true},
      {"heartbeat first",
       ServerSettings::with_faults({"heartbeat-first"}),
       {},
       3600,
       "An unexpected error occurred: unexpected initial non-hello message",
       true},
      {"challenge without a secret",
       ServerSettings::with_secret("s3cret"),
       {},
       3600,
       "An unexpected error occurred: server requires authentication, but no client secret was provided",
       true},
      {"wrong secret", ServerSettings::with_secret("s3cret"), "guess", 3600,
       "An unexpected error occurred: server error: authentication failed", true},
      // With TLS 1.3 the refusal of the client certificate arrives on the first read after the handshake.
      {"certificate refused as expired",
       ServerSettings::with_faults({"expired-alert"}),
       {},
       3600,
       "An unexpected error occurred: received fatal alert: CertificateExpired",
       true},
      {"certificate really expired",
       ServerSettings(),
       {},
       -3600,
       "An unexpected error occurred: received fatal alert: CertificateExpired",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pki pki;
    pki.provision(k_domain, c.lifetime_s);
    TunnelServer server(pki, c.settings);
    Runtime runtime;
    auto client = connect(runtime, pki, server.address(), k_domain, c.client_secret);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().core().kind(), Kind::Other);
    if (c.exact) {
      EXPECT_EQ(client.error().display(), c.expected);
    } else {
      EXPECT_NE(client.error().display().find(c.expected), std::string::npos) << client.error().display();
    }
  }
}

TEST(TunnelConnect, CorrectSecretIsAccepted) {
  Pki pki;
  pki.provision(k_domain);
  TunnelServer server(pki, ServerSettings::with_secret("s3cret"));
  Runtime runtime;
  auto client = connect(runtime, pki, server.address(), k_domain, "s3cret");
  ASSERT_TRUE(client) << client.error().display();
  EXPECT_NE(client->remote_port(), 0);
}

TEST(TunnelConnect, TlsFailuresNameTheirCause) {
  Pki pki;
  pki.provision(k_domain);
  pki.provision("stranger.localhost");
  TunnelServer server(pki);
  Runtime runtime;

  // The server's certificate does not name the domain the client asked for.
  auto wrong_name = connect(runtime, pki, server.address(), "stranger.localhost");
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().display(),
            "An unexpected error occurred: TLS handshake error: invalid peer certificate: hostname mismatch");

  // ca.pem holds another authority: the server is not trusted.
  const auto other_dir = test_support::make_temp_dir("other-ca");
  auto other = devserver::Ca::load_or_create(other_dir);
  ASSERT_TRUE(other);
  pki.write_ca_pem((*other)->cert_pem());
  std::filesystem::remove_all(other_dir);
  auto untrusted = connect(runtime, pki, server.address());
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().display().starts_with(
      "An unexpected error occurred: TLS handshake error: invalid peer certificate: "))
      << untrusted.error().display();
}

TEST(TunnelConnect, AlertWithinTheHandshakeIsNamedToo) {
  Pki pki;
  pki.provision(k_domain);
  ScriptedServer server(
      pki, [](Framed&, int) -> boost::asio::awaitable<void> { co_return; },
      ScriptedServer::Settings{{"app.localhost"}, true, true});
  Runtime runtime;
  auto client = connect(runtime, pki, server.address());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().display(),
            "An unexpected error occurred: TLS handshake error: received fatal alert: CertificateExpired");
}

TEST(TunnelConnect, ServerClosingBeforeItsReplyIsUnexpectedEof) {
  Pki pki;
  pki.provision(k_domain);
  ScriptedServer server(pki, after_hello([](Framed& framed) -> boost::asio::awaitable<void> {
                          framed.stream().close();
                          co_return;
                        }));
  Runtime runtime;
  auto client = connect(runtime, pki, server.address());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().display(), "An unexpected error occurred: unexpected EOF");
}

TEST(TunnelConnect, NoServerListeningIsATcpConnectError) {
  Pki pki;
  pki.provision(k_domain);
  Runtime runtime;
  auto client = connect(runtime, pki, test_support::free_loopback_address());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().display(),
            "An unexpected error occurred: TCP connect error: Connection refused (os error 111)");
}

TEST(TunnelConnect, SilentServerTimesOutAfterTheReplyLimit) {
  EXPECT_EQ(dravik_lib::client::Options{}.reply_timeout, 10s);  // the limit a user gets
  Pki pki;
  pki.provision(k_domain);
  TunnelServer server(pki, ServerSettings::with_faults({"silent"}));
  Runtime runtime;
  dravik_lib::client::Options options;
  options.reply_timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto client = runtime.block_on(Client::connect(pki.config(server.address(), 3000, k_domain, {}, 0, options)));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().core().kind(), Kind::Timeout);
  EXPECT_EQ(client.error().display(), "Timeout error: deadline has elapsed");
  EXPECT_GE(waited, 280ms);
  EXPECT_LT(waited, 5s);
}

TEST(TunnelConnect, BrokenIdentityOrTrustIsReportedByStep) {
  const struct {
    const char* name;
    std::function<void(Pki&, dravik_lib::client::TunnelConfig&)> damage;
    std::string expected_start;
  } cases[] = {
      {"CA block never closed",
       [](Pki&, dravik_lib::client::TunnelConfig& config) { config.trust_pem = "-----BEGIN CERTIFICATE-----\nAAAA\n"; },
       "An unexpected error occurred: error parsing CA PEM certificates: "},
      {"CA block that is no certificate",
       [](Pki&, dravik_lib::client::TunnelConfig& config) {
         config.trust_pem = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";
       },
       "An unexpected error occurred: CA load error: "},
      {"key of another certificate",
       [](Pki& pki, dravik_lib::client::TunnelConfig& config) {
         pki.provision("other.localhost");
         config.identity.key = pki.identity("other.localhost").key;
       },
       "An unexpected error occurred: TLS config error: "},
      {"no certificate at all", [](Pki&, dravik_lib::client::TunnelConfig& config) { config.identity.chain.clear(); },
       "An unexpected error occurred: TLS config error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pki pki;
    pki.provision(k_domain);
    // Nothing listens there: every case must fail before connecting.
    auto config = pki.config(test_support::free_loopback_address(), 3000);
    c.damage(pki, config);
    Runtime runtime;
    auto client = runtime.block_on(Client::connect(std::move(config)));
    ASSERT_FALSE(client);
    EXPECT_TRUE(client.error().display().starts_with(c.expected_start)) << client.error().display();
    EXPECT_EQ(client.error().cause(), dravik_lib::error::Cause::local);
  }
}

TEST(TunnelConnect, CaFileWithoutCertificatesTrustsNobody) {
  Pki pki;
  pki.provision(k_domain);
  pki.write_ca_pem("no certificates in here\n");
  TunnelServer server(pki);
  Runtime runtime;
  auto client = connect(runtime, pki, server.address());
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().display().starts_with(
      "An unexpected error occurred: TLS handshake error: invalid peer certificate: "))
      << client.error().display();
}

TEST(TunnelConnect, AddressLiteralDomainIsVerifiedAgainstTheAddress) {
  Pki pki;
  const std::string address = test_support::free_loopback_address();
  pki.provision(address);
  ServerSettings settings;
  settings.domains = {address};
  settings.address = address;
  TunnelServer server(pki, settings);
  Runtime runtime;
  auto client = connect(runtime, pki, server.address(), address);
  ASSERT_TRUE(client) << client.error().display();
  EXPECT_EQ(server.registry().port_for(address), client->remote_port());
}
