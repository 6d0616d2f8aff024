// What a new forwarded connection costs on the wire before its first byte:
// the client's Accept leaves in the same segment as its Finished, so the
// server reads the claim with the handshake instead of waking up again.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dravik_lib/client.hpp"
#include "tunnel_test/raw_tls_server.hpp"
#include "tunnel_test/tcp_segments.hpp"
#include "tunnel_test/tunnel_fixture.hpp"

using namespace tunnel_test;
using dravik_lib::client::Client;

TEST(TunnelFirstFlight, AcceptLeavesWithTheClientsFinished) {
  Pki pki;
  pki.provision(k_domain);
  Listener local;
  std::atomic<std::int64_t> segments{-2};
  std::atomic<int> resumed{-1};
  // Runs once the server has read Accept; the client sends nothing more on its own.
  RawTlsServer server(pki, {}, [&](SSL* ssl, int fd) {
    segments = data_segments_in(fd);
    resumed = SSL_session_reused(ssl);
  });
  Runtime runtime;
  auto client = runtime.block_on(Client::connect(pki.config(server.address(), local.port(), k_domain)));
  ASSERT_TRUE(client) << client.error().display();
  auto listening = runtime.start(std::move(*client).listen());
  for (int i = 0; i < 200 && !server.script_done(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(server.script_done()) << server.failure();
  EXPECT_EQ(server.failure(), "");
  EXPECT_EQ(resumed.load(), 1) << "the forwarded connection resumes the control connection's session";
  if (segments.load() == -1) GTEST_SKIP() << "the kernel does not count data segments";
  // One segment for ClientHello, one for the second flight (change_cipher_spec,
  // Finished) with Accept. Sent record by record it would be four.
  EXPECT_EQ(segments.load(), 2);
  EXPECT_EQ(listening.wait_for(0s), std::future_status::timeout);
}
