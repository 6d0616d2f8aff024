// Client::listen against scripted servers: the control loop's handling of
// every server message, the challenge on forwarded connections with bytes
// that arrive behind it, read errors, and the diagnostic events.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "dravik_lib/auth.hpp"
#include "dravik_lib/client.hpp"
#include "tunnel_test/tunnel_fixture.hpp"
#include "zelvane_core/env.hpp"
#include "zelvane_core/log.hpp"

using namespace tunnel_test;

// GCC 12 misreads Asio's coroutine frame allocator in some inlined scripts
// below and warns of a mismatched delete that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

TEST(TunnelListen, StrayMessagesAreIgnoredAndTheServerClosingEndsTheTunnel) {
  Pki pki;
  pki.provision(k_domain);
  const Uuid id = Uuid::random();
  std::atomic<bool> accepted{false};
  ClientMessage claim;
  ScriptedServer server(pki, [&](Framed& framed, int index) -> awaitable<void> {
    auto first = co_await framed.recv_timeout();
    if (!first || !*first) co_return;
    if (index > 0) {
      claim = **first;
      accepted = true;
      co_return;
    }
    co_await framed.send(server_message::Hello(5000));
    co_await framed.send(server_message::Heartbeat());
    co_await framed.send(server_message::Hello(1));
    co_await framed.send(server_message::Challenge(Uuid::random()));
    co_await framed.send(server_message::Error("careful"));
    co_await framed.send(server_message::Connection(id));
    co_await wait_for_flag(accepted);
    framed.stream().close();
  });
  Runtime runtime;
  CapturedLog log("info");
  auto client = runtime.block_on(Client::connect(pki.config(server.address(), unused_local_port(), k_domain)));
  ASSERT_TRUE(client) << client.error().display();
  auto result = runtime.block_on(std::move(*client).listen());
  EXPECT_TRUE(result) << result.error().display();
  EXPECT_TRUE(accepted);
  EXPECT_EQ(claim, ClientMessage(client_message::Accept(id)));
  std::this_thread::sleep_for(200ms);  // the detached connection task finishes on its own
  const std::string events = log.take();
  for (const std::string& expected : std::vector<std::string>{
           "dravik-lib/src/client:105: connected to server remote_port=5000",
           "dravik-lib/src/client:106: listening at " + server.address() + ":5000",
           "dravik-lib/src/client:129: unexpected hello", "dravik-lib/src/client:130: unexpected challenge",
           "dravik-lib/src/client:145: server error err=careful",
           "dravik-lib/src/client:142: proxy id=" + id.to_string(),
           "dravik-lib/src/client:136: new connection id=" + id.to_string(),
           "dravik-lib/src/client:139: connection exited with error id=" + id.to_string() +
               " err=I/O error: Connection refused (os error 111)"}) {
    EXPECT_TRUE(contains(events, expected)) << expected << "\nin:\n" << events;
  }
}

namespace {

// What the challenge script and the test share.
struct ChallengeScene {
  dravik_lib::auth::Authenticator auth{"pw"};
  Uuid id = Uuid::random();
  std::string reply;
  std::atomic<bool> done{false};
};

// A Challenge frame with its delimiter.
std::string challenge_frame(const Uuid& challenge) {
  auto text =
      dravik_lib::shared::encode_message(dravik_lib::shared::ServerMessage(server_message::Challenge(challenge)));
  return *text + '\0';
}

// The forwarded connection after its Accept: raw bytes, then the local service's reply.
awaitable<void> forwarded_script(dravik_lib::shared::TlsStream stream, ChallengeScene* scene) {
  const std::string late = "LATE";
  co_await boost::asio::async_write(stream, boost::asio::buffer(late), zelvane_core::async::use_nothrow);
  char buffer[64];
  auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(buffer), zelvane_core::async::use_nothrow);
  scene->reply.assign(buffer, n);
  scene->done = true;
}

// Every connection is challenged, the challenge and the first forwarded bytes
// leaving in one write; the control connection then announces one connection.
awaitable<void> challenge_script(Framed& framed, int index, ChallengeScene* scene) {
  const Uuid challenge = Uuid::random();
  const std::string opening = challenge_frame(challenge) + (index > 0 ? "EARLY" : "");
  co_await boost::asio::async_write(framed.stream(), boost::asio::buffer(opening), zelvane_core::async::use_nothrow);
  auto answer = co_await framed.recv_timeout();
  const ClientMessage expected_answer = client_message::Authenticate(scene->auth.answer(challenge));
  if (!answer || !*answer || **answer != expected_answer) co_return;
  auto next = co_await framed.recv_timeout();
  if (!next || !*next) co_return;
  if (index == 0) {
    co_await framed.send(server_message::Hello(5000));
    co_await framed.send(server_message::Connection(scene->id));
    co_await framed.recv_message();  // until the client goes away
    co_return;
  }
  if (**next != ClientMessage(client_message::Accept(scene->id))) co_return;
  co_await forwarded_script(std::move(framed).into_stream().stream, scene);
}

}  // namespace

TEST(TunnelListen, BytesBehindTheChallengeReachTheLocalServiceFirst) {
  Pki pki;
  pki.provision(k_domain);
  ChallengeScene scene;
  ScriptedServer server(pki, [&scene](Framed& framed, int index) { return challenge_script(framed, index, &scene); });
  Listener local;
  Runtime runtime;
  auto client = runtime.block_on(Client::connect(pki.config(server.address(), local.port(), k_domain, "pw")));
  ASSERT_TRUE(client) << client.error().display();
  auto listening = runtime.start(std::move(*client).listen());
  auto service = local.accept();
  ASSERT_TRUE(service);
  EXPECT_EQ(service->receive(9), "EARLYLATE");
  service->send("REPLY");
  for (int i = 0; i < 250 && !scene.done; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(scene.reply, "REPLY");
}

TEST(TunnelListen, BrokenControlFramesEndListenWithTheirError) {
  const struct {
    std::string bytes;
    std::string expected_start;
  } cases[] = {
      {std::string("{bad}") + '\0', "JSON error: "},
      {std::string(300, 'x'), "An unexpected error occurred: max chunk length exceeded"},
  };
  for (const auto& c : cases) {
    Pki pki;
    pki.provision(k_domain);
    ScriptedServer server(pki, [&c](Framed& framed, int) -> awaitable<void> {
      co_await framed.recv_timeout();
      co_await framed.send(server_message::Hello(5000));
      co_await boost::asio::async_write(framed.stream(), boost::asio::buffer(c.bytes),
                                        zelvane_core::async::use_nothrow);
      co_await framed.recv_message();
    });
    Runtime runtime;
    auto client = runtime.block_on(Client::connect(pki.config(server.address(), 1, k_domain)));
    ASSERT_TRUE(client) << client.error().display();
    auto result = runtime.block_on(std::move(*client).listen());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().display().starts_with(c.expected_start)) << result.error().display();
  }
}

TEST(TunnelListen, DiagnosticsAppearOnlyWhenAskedForAndNeverShowTheSecret) {
  Pki pki;
  pki.provision(k_domain);
  const std::string secret = "very-secret-value";
  TunnelServer server(pki, ServerSettings::with_secret(secret));
  Runtime runtime;
  for (const char* level : {"debug", static_cast<const char*>(nullptr)}) {
    CapturedLog log(level);
    auto client = runtime.block_on(Client::connect(pki.config(server.address(), 1, k_domain, secret)));
    ASSERT_TRUE(client) << client.error().display();
    const std::string events = log.take();
    EXPECT_EQ(contains(events, "dravik-lib/src/client:105: connected to server remote_port=" +
                                   std::to_string(client->remote_port())),
              level != nullptr)
        << events;
    EXPECT_FALSE(contains(events, secret));
    if (level == nullptr) {
      EXPECT_FALSE(contains(events, "dravik_lib::client"));
    }
  }
}
