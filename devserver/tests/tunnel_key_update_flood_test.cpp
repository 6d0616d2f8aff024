// A TLS client that floods KeyUpdate requests without reading the replies:
// each request makes OpenSSL queue a reply in the devserver's stream. Against
// a zelvane-devserver process the flood is cut off with an error and the
// server's memory stays flat. (The tunnel client against a hostile server
// that does the same is in dravik-lib/tests/tunnel_key_update_flood_test.cpp.)
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "dravik_lib/client.hpp"
#include "test_support/devserver.hpp"
#include "tunnel_test/key_update_flood.hpp"
#include "tunnel_test/raw_tls_server.hpp"
#include "tunnel_test/tunnel_fixture.hpp"

using namespace tunnel_test;

namespace {

// A TLS 1.3 client on a blocking socket with `identity`, connected to
// address:8443. Every blocking call gives up after 10 s.
struct HostileClient {
  HostileClient(const std::string& address, const dravik_lib::client::Identity& identity) {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    const unsigned char* der = identity.chain.front().data();
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(identity.chain.front().size()));
    const unsigned char* key_der = identity.key.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &key_der, static_cast<long>(identity.key.size()));
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(8443);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("connect");
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, k_domain);
    if (SSL_connect(ssl) != 1) throw std::runtime_error("handshake");
  }
  ~HostileClient() {
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
  }
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
};

}  // namespace

// A client opens a tunnel, then floods KeyUpdate requests on its control
// connection and never reads: the devserver ends the connection at once, and
// its memory does not grow with the flood.
TEST(TunnelKeyUpdateFlood, DevserverCutsOffAClientThatFloodsKeyUpdates) {
  std::signal(SIGPIPE, SIG_IGN);
  test_support::DevServer server(std::vector<std::string>{});
  Pki pki(server.data_dir() / "ca");
  pki.provision(k_domain);
  HostileClient client(server.address(), pki.identity(k_domain));
  const std::string hello = std::string("{\"Hello\":{\"domain\":\"") + k_domain + "\",\"port\":0}}" + '\0';
  ASSERT_TRUE(write_all(client.ssl, hello));
  ASSERT_NE(read_frame(client.ssl).find("Hello"), std::string::npos);
  const long before = rss_kib(server.process().pid());
  const auto took = flood_key_updates(client.ssl, k_flood_limit);
  const long after = rss_kib(server.process().pid());
  std::printf("devserver: flood taken for %lld ms, RSS %ld -> %ld KiB\n", static_cast<long long>(took.count()), before,
              after);
  EXPECT_LT(took, std::chrono::seconds(3)) << "the devserver kept taking the flood";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers' quarantine and shadow memory grow with every allocation,
  // so resident memory says nothing under them; the cut-off above still holds.
  EXPECT_LT(after - before, 4 * 1024) << before << " KiB before, " << after << " KiB after";
#endif
}
