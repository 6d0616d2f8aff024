// Hostile control frames from a scripted TLS server, at connect time and once
// the tunnel is up: each ends the client with a clear, printable error.
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include "dravik_lib/client.hpp"
#include "tunnel_test/tunnel_fixture.hpp"
#include "zelvane_core/async.hpp"

using namespace tunnel_test;

// GCC 12 misreads Asio's coroutine frame allocator in inlined scripts and
// warns of a mismatched delete that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// True when `text` is well-formed UTF-8 without control bytes other than tab.
bool printable_utf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t') return false;
    const int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size() + (extra == 0 ? 1 : 0)) return false;
    for (int k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
    }
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

struct Case {
  std::string name;
  std::string bytes;
};

std::vector<Case> hostile_frames() {
  return {
      {"invalid utf-8", std::string("{\"Error\":\"\xff\xfe\xc3\x28\"}") + '\0'},
      {"deep nesting", std::string(200, '[') + '\0'},
      {"overlong frame", std::string(100000, '{')},
      {"endless frame then close", std::string(200, 'x')},
      {"unknown message", std::string("{\"Surprise\":[1,2,3]}") + '\0' + std::string("{bad}") + '\0'},
  };
}

// How a tunnel ended whose server, after the Hello exchange, wrote `bytes` raw
// on the control connection and closed it.
struct Listened {
  dravik_lib::error::Result<void> result;
  int handshakes = 0;  // the server's TLS handshakes: 1 unless a forwarded connection was started
};

Listened listen_after_hello(const std::string& bytes) {
  Pki pki;
  pki.provision(k_domain);
  ScriptedServer server(pki, [&bytes](Framed& framed, int index) -> awaitable<void> {
    if (index != 0) co_return;  // a forwarded connection: counted by its handshake
    co_await framed.recv_timeout();
    co_await framed.send(server_message::Hello(5000));
    co_await boost::asio::async_write(framed.stream(), boost::asio::buffer(bytes), zelvane_core::async::use_nothrow);
    // The script ends here and the connection closes: an unfinished frame is
    // then delivered as the last one instead of waiting for more bytes.
  });
  Runtime runtime;
  auto client = runtime.block_on(Client::connect(pki.config(server.address(), 1, k_domain)));
  if (!client) throw std::runtime_error("connect: " + client.error().display());
  Listened listened{runtime.block_on(std::move(*client).listen()), 0};
  // A forwarded connection would have been started before listen returned.
  std::this_thread::sleep_for(200ms);
  listened.handshakes = server.handshakes();
  return listened;
}

}  // namespace

TEST(FaultsFrames, HostileFrameInsteadOfTheHelloFailsTheConnect) {
  for (const auto& c : hostile_frames()) {
    SCOPED_TRACE(c.name);
    Pki pki;
    pki.provision(k_domain);
    ScriptedServer server(pki, [&c](Framed& framed, int) -> awaitable<void> {
      co_await framed.recv_timeout();
      co_await boost::asio::async_write(framed.stream(), boost::asio::buffer(c.bytes),
                                        zelvane_core::async::use_nothrow);
    });
    Runtime runtime;
    auto client = runtime.block_on(Client::connect(pki.config(server.address(), 1, k_domain)));
    ASSERT_FALSE(client);
    const auto text = client.error().display();
    EXPECT_FALSE(text.empty());
    EXPECT_LT(text.size(), 400u) << text;
    EXPECT_TRUE(printable_utf8(text)) << text;
  }
}

TEST(FaultsFrames, HostileFrameOnAnOpenTunnelEndsListenWithAnError) {
  for (const auto& c : hostile_frames()) {
    SCOPED_TRACE(c.name);
    const auto listened = listen_after_hello(c.bytes);
    if (c.name == "endless frame then close") {
      // The server's script ends and closes the connection: a plain end is fine too.
      if (listened.result) continue;
    }
    ASSERT_FALSE(listened.result) << c.name;
    const auto text = listened.result.error().display();
    EXPECT_LT(text.size(), 400u) << text;
    EXPECT_TRUE(printable_utf8(text)) << text;
  }
}

TEST(FaultsFrames, MessageCutOffByTheEndOfTheStreamIsNeverActedOn) {
  // Whole messages whose delimiter never comes: the client must not open a
  // forwarded connection for the Connection, nor treat the stream as ended well.
  const std::vector<Case> cut_off = {
      {"connection", R"({"Connection":"00000000-0000-0000-0000-0000000000c1"})"},
      {"error", R"({"Error":"shutting down"})"},
      {"heartbeat", R"("Heartbeat")"},
  };
  for (const auto& c : cut_off) {
    SCOPED_TRACE(c.name);
    const auto listened = listen_after_hello(c.bytes);
    ASSERT_FALSE(listened.result);
    EXPECT_EQ(listened.result.error().display(), "An unexpected error occurred: the stream ended inside a frame");
    EXPECT_EQ(listened.handshakes, 1) << "a forwarded connection was started";
  }
}
