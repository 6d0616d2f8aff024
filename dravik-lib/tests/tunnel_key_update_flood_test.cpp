// A tunnel server that floods KeyUpdate requests on a forwarded connection
// without reading the replies: each request makes OpenSSL queue a reply in
// the client's stream. The client cuts the flood off with an error and its
// memory stays flat. (The devserver against a hostile client that does the
// same is in devserver/tests/tunnel_key_update_flood_test.cpp.)
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "dravik_lib/client.hpp"
#include "tunnel_test/key_update_flood.hpp"
#include "tunnel_test/raw_tls_server.hpp"
#include "tunnel_test/tunnel_fixture.hpp"

using namespace tunnel_test;

// A tunnel server floods KeyUpdate requests on a forwarded connection and
// never reads: the client ends that connection with an error (the local
// service sees it reset) and its memory does not grow with the flood.
TEST(TunnelKeyUpdateFlood, ClientCutsOffAServerThatFloodsKeyUpdates) {
  Pki pki;
  pki.provision(k_domain);
  Listener local;
  std::chrono::milliseconds took{};
  long before = 0;
  long after = 0;
  RawTlsServer server(pki, {}, [&](SSL* ssl, int) {
    before = rss_kib(::getpid());
    took = flood_key_updates(ssl, k_flood_limit);
    after = rss_kib(::getpid());
  });
  Runtime runtime;
  auto client = runtime.block_on(Client::connect(pki.config(server.address(), local.port(), k_domain)));
  ASSERT_TRUE(client) << client.error().display();
  auto listening = runtime.start(std::move(*client).listen());
  auto service = local.accept(10s);
  ASSERT_TRUE(service) << server.failure();
  const auto [got, end] = service->receive_to_end(15s);
  for (int i = 0; i < 300 && !server.script_done(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(server.script_done());
  std::printf("client: flood taken for %lld ms, RSS %ld -> %ld KiB\n", static_cast<long long>(took.count()), before,
              after);
  EXPECT_EQ(end, Connection::End::reset);
  EXPECT_LT(took, std::chrono::seconds(3)) << "the client kept taking the flood";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers' quarantine and shadow memory grow with every allocation,
  // so resident memory says nothing under them; the cut-off above still holds.
  EXPECT_LT(after - before, 4 * 1024) << before << " KiB before, " << after << " KiB after";
#endif
}
