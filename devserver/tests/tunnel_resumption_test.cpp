// Session resumption at the tunnel server, seen by a plain OpenSSL client with
// the domain's certificate: a resumed connection gets no new ticket while its
// ticket is young, and a connection that offers a ticket but ends up in a full
// handshake without a client certificate is closed; only an Accept is taken
// as early data; and an identifier is claimed once, as early data or not.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <arpa/inet.h>

#include "dravik_lib/client.hpp"
#include "dravik_lib/shared/messages.hpp"
#include "dravik_lib/shared/uuid.hpp"
#include "tunnel_test/tunnel_fixture.hpp"
#include "zelvane_core/openssl.hpp"

using namespace tunnel_test;

namespace {

// A blocking OpenSSL client of the tunnel server, with the domain's
// certificate unless told otherwise, which counts the session tickets it receives.
class PlainClient {
 public:
  // With `identity`'s certificate, or none when it is nullptr.
  PlainClient(const std::string& ciphersuites, const dravik_lib::client::Identity* identity) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx_, ciphersuites.c_str());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx_, &PlainClient::on_ticket);
    SSL_CTX_set_app_data(ctx_, this);
    if (identity == nullptr) return;
    const unsigned char* cursor = identity->chain.front().data();
    X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(identity->chain.front().size()));
    cursor = identity->key.data();
    EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(identity->key.size()));
    if (SSL_CTX_use_certificate(ctx_, cert) != 1 || SSL_CTX_use_PrivateKey(ctx_, pkey) != 1) {
      throw std::runtime_error("client certificate refused");
    }
    X509_free(cert);
    EVP_PKEY_free(pkey);
  }
  ~PlainClient() {
    SSL_SESSION_free(session_);
    SSL_CTX_free(ctx_);
  }

  // One connection to ADDRESS:8443: the handshake (offering `resume`, if
  // given, with `early` as early data when given), `after` once it is done
  // when given, then reads for up to `read_ms`. Returns what happened.
  struct Outcome {
    bool handshake = false;
    bool reused = false;
    bool closed_by_server = false;
    int tickets = 0;
    bool early_accepted = false;
    std::string received;  // with bytes to send: what the server sent until it closed
  };
  Outcome visit(const std::string& address, SSL_SESSION* resume, int read_ms = 500, const std::string& early = {},
                const std::string& after = {}) {
    Outcome outcome;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(8443);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return outcome;
    }
    timeval limit{read_ms / 1000, (read_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, k_domain);
    // A copy per connection: a session whose connection ends without
    // close_notify is no longer offered.
    SSL_SESSION* offered = resume != nullptr ? SSL_SESSION_dup(resume) : nullptr;
    if (offered != nullptr) SSL_set_session(ssl, offered);
    SSL_SESSION_free(offered);
    tickets_ = 0;
    std::size_t written = 0;
    if (!early.empty() && SSL_write_early_data(ssl, early.data(), early.size(), &written) != 1) {
      throw std::runtime_error("the session allows no early data");
    }
    outcome.handshake = SSL_connect(ssl) == 1;
    outcome.early_accepted = SSL_get_early_data_status(ssl) == SSL_EARLY_DATA_ACCEPTED;
    if (outcome.handshake && !after.empty() && SSL_write(ssl, after.data(), static_cast<int>(after.size())) <= 0) {
      throw std::runtime_error("the server took no bytes after the handshake");
    }
    if (outcome.handshake && (!early.empty() || !after.empty())) {
      outcome.reused = SSL_session_reused(ssl) == 1;
      char chunk[512];
      int n = 0;
      while ((n = SSL_read(ssl, chunk, sizeof chunk)) > 0) outcome.received.append(chunk, static_cast<std::size_t>(n));
      const int error = SSL_get_error(ssl, n);
      outcome.closed_by_server =
          !(error == SSL_ERROR_WANT_READ || (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)));
    } else if (outcome.handshake) {
      outcome.reused = SSL_session_reused(ssl) == 1;
      char byte;
      const int n = SSL_read(ssl, &byte, 1);
      const int error = SSL_get_error(ssl, n);
      const bool still_open =
          error == SSL_ERROR_WANT_READ || (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
      outcome.closed_by_server = !still_open;
    }
    outcome.tickets = tickets_;
    if (outcome.handshake && !outcome.closed_by_server) SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
    ERR_clear_error();
    return outcome;
  }

  // The latest session a ticket came with (owned by the client).
  SSL_SESSION* session() const { return session_; }

 private:
  static int on_ticket(SSL* ssl, SSL_SESSION* session) {
    auto* self = static_cast<PlainClient*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    ++self->tickets_;
    SSL_SESSION_free(self->session_);
    self->session_ = session;
    return 1;
  }

  SSL_CTX* ctx_ = nullptr;
  SSL_SESSION* session_ = nullptr;
  int tickets_ = 0;
};

}  // namespace

TEST(TunnelResumption, AResumedConnectionGetsNoNewTicketWhileItsTicketIsYoung) {
  Pki pki;
  pki.provision(k_domain);
  TunnelServer server(pki);
  const auto identity = pki.identity(k_domain);
  PlainClient client("TLS_AES_128_GCM_SHA256", &identity);
  const auto full = client.visit(server.address(), nullptr);
  ASSERT_TRUE(full.handshake);
  EXPECT_FALSE(full.reused);
  EXPECT_GE(full.tickets, 1);
  ASSERT_NE(client.session(), nullptr);
  SSL_SESSION* ticket = client.session();
  SSL_SESSION_up_ref(ticket);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto resumed = client.visit(server.address(), ticket);
    ASSERT_TRUE(resumed.handshake);
    EXPECT_TRUE(resumed.reused);
    EXPECT_EQ(resumed.tickets, 0);
    EXPECT_FALSE(resumed.closed_by_server);  // it waits for its first message
  }
  SSL_SESSION_free(ticket);
}

TEST(TunnelResumption, AFullHandshakeAfterAnOfferedTicketStillNeedsACertificate) {
  Pki pki;
  pki.provision(k_domain);
  TunnelServer server(pki);
  // The ticket belongs to a SHA-384 suite; offered with a SHA-256 suite only,
  // the server decrypts it, cannot use it, and falls back to a full handshake.
  const auto identity = pki.identity(k_domain);
  PlainClient first("TLS_AES_256_GCM_SHA384", &identity);
  ASSERT_TRUE(first.visit(server.address(), nullptr).handshake);
  ASSERT_NE(first.session(), nullptr);
  // A client without a certificate of its own: no connection of its may stay
  // open, whether the handshake asks for a certificate (and fails) or not.
  PlainClient other("TLS_AES_128_GCM_SHA256", nullptr);
  const auto outcome = other.visit(server.address(), first.session(), 2000);
  EXPECT_FALSE(outcome.reused);
  EXPECT_TRUE(!outcome.handshake || outcome.closed_by_server);
}

TEST(TunnelEarlyData, OnlyAnAcceptIsTakenAsEarlyData) {
  Pki pki;
  pki.provision(k_domain);
  TunnelServer server(pki);
  const auto identity = pki.identity(k_domain);
  PlainClient client("TLS_AES_128_GCM_SHA256", &identity);
  ASSERT_TRUE(client.visit(server.address(), nullptr).handshake);
  ASSERT_NE(client.session(), nullptr);
  ASSERT_GT(SSL_SESSION_get_max_early_data(client.session()), 0u) << "the ticket allows early data";
  // A Hello would open a public port for whoever replays it: refused with an Error, and closed.
  namespace messages = dravik_lib::shared;
  auto hello = messages::encode_message(messages::client_message::Hello(messages::HelloRequest(messages::PortOnly{0})));
  ASSERT_TRUE(hello);
  hello->push_back(messages::k_frame_delimiter);
  const auto outcome = client.visit(server.address(), client.session(), 3000, *hello);
  ASSERT_TRUE(outcome.handshake);
  EXPECT_TRUE(outcome.reused);
  EXPECT_TRUE(outcome.early_accepted);
  EXPECT_NE(outcome.received.find("only Accept may come as TLS early data"), std::string::npos) << outcome.received;
  EXPECT_TRUE(outcome.closed_by_server);
  EXPECT_TRUE(server.registry().list().empty()) << "no public port opened";
}

TEST(TunnelEarlyData, ASecondAcceptForAClaimedIdIsRefusedEitherWay) {
  Pki pki;
  pki.provision(k_domain);
  TunnelServer server(pki);
  Listener local;
  Runtime runtime;
  CapturedLog log("info");
  auto client = runtime.block_on(dravik_lib::client::Client::connect(pki.config(server.address(), local.port())));
  ASSERT_TRUE(client) << client.error().display();
  const auto port = client->remote_port();
  auto listening = runtime.start(std::move(*client).listen());
  Connection visitor = Connection::connect(server.address(), port);
  auto service = expect_request_served(visitor, local);
  ASSERT_TRUE(service);

  // The id the client claimed, from the server's own line about the visitor.
  std::string text = log.take();
  const std::string marker = "public connection ";
  const auto at = text.find(marker);
  ASSERT_NE(at, std::string::npos) << text;
  const auto id = dravik_lib::shared::Uuid::parse(text.substr(at + marker.size(), 36));
  ASSERT_TRUE(id) << text;

  // The same Accept, from another connection holding the domain's certificate:
  // after a full handshake, and as early data on a resumed one.
  namespace messages = dravik_lib::shared;
  auto accept = messages::encode_message(messages::client_message::Accept(*id));
  ASSERT_TRUE(accept);
  accept->push_back(messages::k_frame_delimiter);
  const auto identity = pki.identity(k_domain);
  PlainClient other("TLS_AES_128_GCM_SHA256", &identity);
  // The server may close the early one before the client's Finished is written.
  std::signal(SIGPIPE, SIG_IGN);
  ASSERT_TRUE(other.visit(server.address(), nullptr).handshake);  // a ticket from a connection that ends cleanly
  SSL_SESSION* ticket = other.session();
  ASSERT_NE(ticket, nullptr);
  SSL_SESSION_up_ref(ticket);
  CapturedLog again("info");
  const auto after_handshake = other.visit(server.address(), nullptr, 3000, {}, *accept);
  const auto as_early_data = other.visit(server.address(), ticket, 3000, *accept);
  SSL_SESSION_free(ticket);
  text = again.take();
  EXPECT_TRUE(after_handshake.handshake);
  EXPECT_TRUE(after_handshake.closed_by_server);
  EXPECT_TRUE(after_handshake.received.empty()) << "no visitor byte";
  EXPECT_TRUE(as_early_data.early_accepted);
  EXPECT_TRUE(!as_early_data.handshake || as_early_data.closed_by_server);
  EXPECT_TRUE(as_early_data.received.empty()) << "no visitor byte";
  EXPECT_NE(text.find("Accept from 127.0.0.1"), std::string::npos) << text;
  EXPECT_NE(text.find("for unknown connection " + id->to_string()), std::string::npos) << text;
  EXPECT_NE(text.find("early-data Accept from"), std::string::npos) << text;
  EXPECT_EQ(text.find("accepted by"), std::string::npos) << text;

  // The visitor is still the first client's.
  visitor.send("more");
  EXPECT_EQ(service->receive(4), "more");
  EXPECT_EQ(listening.wait_for(0s), std::future_status::timeout);
}
