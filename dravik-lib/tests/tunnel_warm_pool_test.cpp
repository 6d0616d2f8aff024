// The client's warm connections (Options::pool) against a scripted server
// that tells its connections apart by what they send first: Hello (the
// control connection), Accept at once (a connection opened for a visitor), or
// nothing (a warm connection). A visitor is served on a connection opened
// before its Connection message; unused ones are replaced after the idle
// limit; a server that closes them at once gets a bounded number of attempts;
// the end of a tunnel closes them and the next tunnel warms again.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <iostream>
#include <mutex>

#include "dravik_lib/client.hpp"
#include "tunnel_test/tunnel_fixture.hpp"
#include "zelvane_core/async.hpp"
#include "zelvane_core/async_deadline.hpp"

using namespace tunnel_test;
using Clock = std::chrono::steady_clock;

// GCC 12 misreads Asio's coroutine frame allocator in some inlined scripts
// below and warns of a mismatched delete that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// What the scripted server saw, shared by its connections and the test.
struct Scene {
  // Warm connections that close at once instead of waiting (a server that refuses them).
  bool refuse_warm = false;
  // The control connection ends once this many warm connections are open (0: never).
  int end_control_after = 0;

  std::mutex lock;
  std::vector<Clock::time_point> warm_opened;      // when each warm connection arrived
  int warm_open_now = 0;                           // warm connections not yet closed
  int warm_closed = 0;                             // warm connections the client closed
  int controls = 0;                                // control connections seen
  std::optional<Clock::time_point> announced;      // when the Connection message left
  std::optional<Clock::time_point> accept_opened;  // when the connection that sent the Accept arrived
  bool accept_on_warm = false;
  std::atomic<bool> accepted{false};
  Uuid id = Uuid::random();
  std::atomic<bool> announce{false};  // the test asks the control connection to send Connection(id)

  int warm_count() {
    std::lock_guard guard(lock);
    return static_cast<int>(warm_opened.size());
  }
  int open_now() {
    std::lock_guard guard(lock);
    return warm_open_now;
  }
};

// The first message within `limit`, or nullopt when none came.
awaitable<std::optional<ClientMessage>> first_within(Framed& framed, std::chrono::milliseconds limit) {
  auto outcome = co_await zelvane_core::async::with_deadline(framed.recv_message(), limit);
  if (!outcome) co_return std::nullopt;
  auto& message = *outcome;
  if (!message || !*message) co_return std::nullopt;
  co_return std::move(**message);
}

// The visitor's bytes, then the connection stays until the client ends it.
awaitable<void> serve_accept(Framed& framed, Scene* scene, const ClientMessage& message, Clock::time_point opened,
                             bool warm) {
  const auto* accept = std::get_if<client_message::Accept>(&message);
  if (accept == nullptr || accept->id != scene->id) co_return;
  {
    std::lock_guard guard(scene->lock);
    scene->accept_opened = opened;
    scene->accept_on_warm = warm;
  }
  scene->accepted = true;
  auto parts = std::move(framed).into_stream();
  co_await boost::asio::async_write(parts.stream, boost::asio::buffer("hello", 5), zelvane_core::async::use_nothrow);
  char sink[64];
  for (;;) {
    auto [ec, n] = co_await parts.stream.async_read_some(boost::asio::buffer(sink), zelvane_core::async::use_nothrow);
    if (ec) co_return;
  }
}

awaitable<void> script(Framed& framed, int, Scene* scene) {
  const auto opened = Clock::now();
  auto first = co_await first_within(framed, 300ms);
  if (first && std::holds_alternative<client_message::Hello>(*first)) {
    {
      std::lock_guard guard(scene->lock);
      ++scene->controls;
    }
    co_await framed.send(server_message::Hello(5000));
    for (;;) {
      if (scene->end_control_after > 0 && scene->open_now() >= scene->end_control_after) {
        framed.stream().close();
        co_return;
      }
      if (scene->announce.exchange(false)) {
        {
          std::lock_guard guard(scene->lock);
          scene->announced = Clock::now();
        }
        co_await framed.send(server_message::Connection(scene->id));
      }
      co_await sleep_for(10ms);
    }
  }
  if (first) {
    co_await serve_accept(framed, scene, *first, opened, false);
    co_return;
  }
  // A warm connection: it said nothing.
  {
    std::lock_guard guard(scene->lock);
    scene->warm_opened.push_back(opened);
    ++scene->warm_open_now;
  }
  if (!scene->refuse_warm) {
    auto message = co_await framed.recv_message();
    if (message && *message) co_await serve_accept(framed, scene, **message, opened, true);
  }
  std::lock_guard guard(scene->lock);
  --scene->warm_open_now;
  ++scene->warm_closed;
}

dravik_lib::client::Options pool_options(std::size_t pool) {
  dravik_lib::client::Options options;
  options.pool = pool;
  return options;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

}  // namespace

TEST(TunnelWarmPool, AVisitorIsServedOnAConnectionOpenedBeforeItsConnectionMessage) {
  Pki pki;
  pki.provision(k_domain);
  Scene scene;
  ScriptedServer server(pki, [&scene](Framed& framed, int index) { return script(framed, index, &scene); });
  Listener local;
  Runtime runtime;
  auto client =
      runtime.block_on(Client::connect(pki.config(server.address(), local.port(), k_domain, {}, 0, pool_options(2))));
  ASSERT_TRUE(client) << client.error().display();
  auto listening = runtime.start(std::move(*client).listen());
  ASSERT_TRUE(eventually([&] { return scene.open_now() == 2; })) << scene.open_now();

  scene.announce = true;
  auto service = local.accept();
  ASSERT_TRUE(service);
  EXPECT_EQ(service->receive(5), "hello");
  ASSERT_TRUE(scene.accepted);
  {
    std::lock_guard guard(scene.lock);
    ASSERT_TRUE(scene.announced && scene.accept_opened);
    EXPECT_TRUE(scene.accept_on_warm);
    EXPECT_LT(*scene.accept_opened, *scene.announced);
  }
  // The one taken is replaced: two wait again beside the one in use.
  EXPECT_TRUE(eventually([&] { return scene.warm_count() == 3 && scene.open_now() == 3; })) << scene.open_now();
  EXPECT_EQ(listening.wait_for(0s), std::future_status::timeout);
}

TEST(TunnelWarmPool, UnusedWarmConnectionsAreReplacedAfterTheIdleLimit) {
  Pki pki;
  pki.provision(k_domain);
  Scene scene;
  ScriptedServer server(pki, [&scene](Framed& framed, int index) { return script(framed, index, &scene); });
  Runtime runtime;
  auto options = pool_options(1);
  options.pool_idle = 500ms;
  auto client = runtime.block_on(Client::connect(pki.config(server.address(), 1, k_domain, {}, 0, options)));
  ASSERT_TRUE(client) << client.error().display();
  auto listening = runtime.start(std::move(*client).listen());
  ASSERT_TRUE(eventually([&] { return scene.warm_count() >= 4; }, 5s)) << scene.warm_count();
  {
    std::lock_guard guard(scene.lock);
    // Each lived about the idle limit before the next came.
    for (std::size_t i = 1; i < scene.warm_opened.size(); ++i) {
      EXPECT_GE(scene.warm_opened[i] - scene.warm_opened[i - 1], 400ms) << i;
    }
  }
  // The client closed each one it replaced.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard guard(scene.lock);
    return scene.warm_closed >= static_cast<int>(scene.warm_opened.size()) - 1;
  }));
}

TEST(TunnelWarmPool, AServerThatClosesWarmConnectionsGetsABoundedNumberOfAttempts) {
  Pki pki;
  pki.provision(k_domain);
  Scene scene;
  scene.refuse_warm = true;
  ScriptedServer server(pki, [&scene](Framed& framed, int index) { return script(framed, index, &scene); });
  Listener local;
  Runtime runtime;
  CapturedLog log("debug");
  auto options = pool_options(4);
  options.pool_retry = 500ms;  // pauses of 0.5, 1 and 2 s within the 3 s watched
  auto client = runtime.block_on(Client::connect(pki.config(server.address(), local.port(), k_domain, {}, 0, options)));
  ASSERT_TRUE(client) << client.error().display();
  auto listening = runtime.start(std::move(*client).listen());
  std::this_thread::sleep_for(3s);
  // The first fill, one more after the first closure, then one probe after
  // each pause (two fit in 3 s): never one replacement per closure, which
  // would have been some 40 here.
  const int attempts = scene.warm_count();
  std::cout << "warm connections attempted in 3 s against a server that closes them: " << attempts << "\n";
  EXPECT_GE(attempts, 4);
  EXPECT_LE(attempts, 4 + 1 + 3);

  // Visitors are still served, on connections of their own.
  scene.announce = true;
  auto service = local.accept();
  ASSERT_TRUE(service);
  EXPECT_EQ(service->receive(5), "hello");
  {
    std::lock_guard guard(scene.lock);
    EXPECT_FALSE(scene.accept_on_warm);
  }
  const std::string text = log.take();
  std::size_t said = 0;
  for (auto at = text.find("warm connections paused"); at != std::string::npos;
       at = text.find("warm connections paused", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << text;
}

TEST(TunnelWarmPool, TheEndOfATunnelClosesItsWarmConnectionsAndTheNextOneWarmsAgain) {
  Pki pki;
  pki.provision(k_domain);
  Scene scene;
  scene.end_control_after = 2;
  ScriptedServer server(pki, [&scene](Framed& framed, int index) { return script(framed, index, &scene); });
  Runtime runtime;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    auto client = runtime.block_on(Client::connect(pki.config(server.address(), 1, k_domain, {}, 0, pool_options(2))));
    ASSERT_TRUE(client) << client.error().display();
    // The server ends the control connection once both warm connections are open.
    auto result = runtime.block_on(std::move(*client).listen());
    EXPECT_TRUE(result) << result.error().display();
    EXPECT_TRUE(eventually([&] { return scene.open_now() == 0; })) << scene.open_now();
    EXPECT_EQ(scene.warm_count(), 2 * round);
  }
}

TEST(TunnelWarmPool, ADrainClosesTheWarmConnectionsAndTheControlConnection) {
  Pki pki;
  pki.provision(k_domain);
  Scene scene;
  ScriptedServer server(pki, [&scene](Framed& framed, int index) { return script(framed, index, &scene); });
  Runtime runtime;
  auto client = runtime.block_on(Client::connect(pki.config(server.address(), 1, k_domain, {}, 0, pool_options(2))));
  ASSERT_TRUE(client) << client.error().display();
  auto forwarded = client->forwarded();
  auto listening = runtime.start(std::move(*client).listen());
  ASSERT_TRUE(eventually([&] { return scene.open_now() == 2; })) << scene.open_now();

  const auto drained = runtime.block_on(forwarded->drain(2s));
  EXPECT_EQ(drained.left, 0u);
  EXPECT_TRUE(eventually([&] { return scene.open_now() == 0; })) << scene.open_now();
  ASSERT_EQ(listening.wait_for(5s), std::future_status::ready);
  auto result = listening.get();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error().display();
  // None is opened again after the drain.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(scene.warm_count(), 2);
}
