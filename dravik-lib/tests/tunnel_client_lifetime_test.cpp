// A tunnel client's connections may outlive the client: the session tickets
// that arrive on such a connection's first read must not reach the freed
// client. AddressSanitizer (scripts/test runs every test under it) reports
// the use after free that this guards against.
#include <gtest/gtest.h>

#include "dravik_lib/client.hpp"
#include "tunnel_test/tunnel_fixture.hpp"

using namespace tunnel_test;

// GCC 12 misreads Asio's coroutine frame allocator in inlined scripts and
// warns of a mismatched delete that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using Received = dravik_lib::error::Result<std::optional<ServerMessage>>;

awaitable<Received> first_message(Delimited<TlsStream>& framed) {
  co_return co_await framed.recv_message();
}

}  // namespace

TEST(TunnelClientLifetime, ConnectionReadsSessionTicketsAfterItsClientIsGone) {
  Pki pki;
  pki.provision(k_domain);
  ScriptedServer server(pki, [](Framed& framed, int index) -> awaitable<void> {
    if (index % 2 == 0) {  // each round: the control connection, then one more
      co_await framed.recv_timeout();
      co_await framed.send(server_message::Hello(5000));
    } else {
      // TLS 1.3 tickets were sent right after the handshake; this frame
      // follows them, so reading it makes the client take the tickets in.
      co_await framed.send(server_message::Heartbeat{});
    }
    co_await framed.recv_message();  // until the client closes
  });
  Runtime runtime;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto client = runtime.block_on(Client::connect(pki.config(server.address(), 1, k_domain)));
    ASSERT_TRUE(client) << client.error().display();
    auto stream = runtime.block_on(client->open_tls_control());
    ASSERT_TRUE(stream) << stream.error().display();
    { [[maybe_unused]] Client gone = std::move(*client); }

    Delimited<TlsStream> framed(std::move(*stream));
    auto received = runtime.block_on(first_message(framed));
    ASSERT_TRUE(received) << received.error().display();
    ASSERT_TRUE(*received);
    EXPECT_EQ(**received, ServerMessage(server_message::Heartbeat{}));
  }
}
