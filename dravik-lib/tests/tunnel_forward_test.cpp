// Forwarded connections through a live tunnel: bytes both ways, concurrent
// connections, a busy connection that holds up no other, an absent local
// service, either side closing first, and session resumption. (The server's
// handling of unclaimed connections is in devserver/tests/tunnel_server_test.cpp.)
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "dravik_lib/client.hpp"
#include "tunnel_test/tunnel_fixture.hpp"

using namespace tunnel_test;

namespace {

// A tunnel for `k_domain` served by the in-process tunnel server, its client
// listening and joining forwarded connections to `local`.
class LiveTunnel : public ::testing::Test {
 protected:
  // `on_strand`: listen() runs on a strand, as zelvane's tunnel supervisor runs it.
  void start(ServerSettings settings = {}, std::optional<std::uint16_t> local_port = {},
             dravik_lib::client::Options options = {}, bool on_strand = false) {
    pki_.provision(k_domain);
    server_ = std::make_unique<TunnelServer>(pki_, settings);
    auto client = runtime_.block_on(Client::connect(
        pki_.config(server_->address(), local_port.value_or(local_.port()), k_domain, {}, 0, std::move(options))));
    ASSERT_TRUE(client) << client.error().display();
    public_port_ = client->remote_port();
    if (on_strand) {
      const auto strand = boost::asio::make_strand(boost::asio::any_io_executor(runtime_.io().get_executor()));
      listening_ =
          runtime_.start(boost::asio::co_spawn(strand, std::move(*client).listen(), boost::asio::use_awaitable));
    } else {
      listening_ = runtime_.start(std::move(*client).listen());
    }
  }

  Connection open_public() { return Connection::connect(server_->address(), public_port_); }

  // The local service's end of `visitor`'s forwarded connection, once a first byte went through.
  std::optional<Connection> joined_service(Connection& visitor) {
    visitor.send("x");
    auto service = local_.accept();
    if (!service || service->receive(1) != "x") return std::nullopt;
    return service;
  }

  Pki pki_;
  std::unique_ptr<TunnelServer> server_;
  Listener local_;
  Runtime runtime_;
  std::uint16_t public_port_ = 0;
  std::future<std::optional<dravik_lib::error::Result<void>>> listening_;
};

}  // namespace

TEST_F(LiveTunnel, BytesFlowBothWaysUntilThePublicSideCloses) {
  start();
  Connection visitor = open_public();
  auto service = expect_request_served(visitor, local_);
  ASSERT_TRUE(service);

  // Large transfers, one direction after the other, arrive complete and in order.
  const std::string upload = pattern(3 << 20, 1), download = pattern(3 << 20, 2);
  std::thread uploader([&] { visitor.send(upload); });
  EXPECT_EQ(service->receive(upload.size(), 20s) == upload, true);
  uploader.join();
  std::thread downloader([&] { service->send(download); });
  EXPECT_EQ(visitor.receive(download.size(), 20s) == download, true);
  downloader.join();

  visitor.close();
  EXPECT_TRUE(service->closed_within(5s));
  EXPECT_EQ(listening_.wait_for(0s), std::future_status::timeout);  // the tunnel stays up
}

TEST_F(LiveTunnel, TransfersBothWaysAtOnceArriveIntact) {
  start();
  Connection visitor = open_public();
  auto service = joined_service(visitor);
  ASSERT_TRUE(service);

  // Both sides write and read at the same time, so each direction of the join
  // keeps meeting a full destination and a drained source.
  const std::string upload = pattern(6 << 20, 3), download = pattern(6 << 20, 4);
  std::thread uploader([&] { visitor.send(upload); });
  std::thread downloader([&] { service->send(download); });
  std::string downloaded;
  std::thread download_reader([&] { downloaded = visitor.receive(download.size(), 30s); });
  const std::string uploaded = service->receive(upload.size(), 30s);
  download_reader.join();
  uploader.join();
  downloader.join();
  EXPECT_TRUE(uploaded == upload) << uploaded.size() << " of " << upload.size() << " bytes uploaded";
  EXPECT_TRUE(downloaded == download) << downloaded.size() << " of " << download.size() << " bytes downloaded";
}

TEST_F(LiveTunnel, EverythingSentBeforeTheLocalServiceClosesArrives) {
  start();
  Connection visitor = open_public();
  auto service = joined_service(visitor);
  ASSERT_TRUE(service);

  const std::string body = pattern(4 << 20, 5);
  std::thread sender([&] {
    service->send(body);
    service->close();
  });
  const std::string got = visitor.receive_all(20s);
  sender.join();
  EXPECT_TRUE(got == body) << got.size() << " of " << body.size() << " bytes";
}

TEST_F(LiveTunnel, ConcurrentConnectionsAreKeptApart) {
  start();
  std::vector<Connection> visitors;
  for (int i = 0; i < 3; ++i) visitors.push_back(open_public());
  for (int i = 0; i < 3; ++i) visitors[static_cast<std::size_t>(i)].send("visitor-" + std::to_string(i) + ";");
  std::vector<Connection> services;
  for (int i = 0; i < 3; ++i) {
    auto service = local_.accept();
    ASSERT_TRUE(service);
    services.push_back(std::move(*service));
  }
  // Each local connection answers the visitor it serves, with a large reply.
  for (auto& service : services) {
    const std::string greeting = service.receive(10);
    ASSERT_EQ(greeting.size(), 10u);
    const int index = greeting[8] - '0';
    service.send(pattern(200000, index));
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(visitors[static_cast<std::size_t>(i)].receive(200000, 10s) == pattern(200000, i)) << "visitor " << i;
  }
}

// An observer that takes its time when told that the first connection is
// joined: that connection's task is busy until release().
class SlowFirstJoin : public dravik_lib::client::ConnectionObserver {
 public:
  void started(const std::string&) override {}
  void joined(const std::string&, std::chrono::steady_clock::duration) override {
    if (joins_.fetch_add(1) != 0) return;
    joining_.set_value();
    released_.wait_for(10s);
  }
  void ended(const dravik_lib::client::ConnectionEnd&) override {}

  bool first_joining(std::chrono::milliseconds limit) {
    return joining_future_.wait_for(limit) == std::future_status::ready;
  }
  void release() {
    std::call_once(released_once_, [this] { release_.set_value(); });
  }

 private:
  std::atomic<int> joins_{0};
  std::promise<void> joining_;
  std::future<void> joining_future_ = joining_.get_future();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::once_flag released_once_;
};

// A connection whose task is busy holds up no other connection of the
// tunnel, also when listen() runs on a strand (each connection's strand must
// not be made from that one, or they all take turns on it).
TEST_F(LiveTunnel, AConnectionBusyInItsOwnTaskHoldsUpNoOther) {
  const auto observer = std::make_shared<SlowFirstJoin>();
  struct Release {
    SlowFirstJoin& observer;
    ~Release() { observer.release(); }
  } release{*observer};
  dravik_lib::client::Options options;
  options.observer = observer;
  start({}, {}, options, true);
  Connection first = open_public();
  first.send("1");
  auto first_service = local_.accept();
  ASSERT_TRUE(first_service);
  ASSERT_TRUE(observer->first_joining(5s));

  // While the first one's task is busy, a second visitor is served both ways.
  Connection second = open_public();
  auto second_service = joined_service(second);
  ASSERT_TRUE(second_service);
  second_service->send("2");
  EXPECT_EQ(second.receive(1), "2");

  observer->release();
  EXPECT_EQ(first_service->receive(1), "1");
  first_service->send("1");
  EXPECT_EQ(first.receive(1), "1");
}

TEST_F(LiveTunnel, NoLocalServiceClosesThatConnectionOnlyTheTunnelStays) {
  const std::uint16_t port = unused_local_port();
  start({}, port);
  Connection refused = open_public();
  EXPECT_TRUE(refused.closed_within(5s));
  ASSERT_EQ(listening_.wait_for(0s), std::future_status::timeout);

  // Once the service is up, the same tunnel serves the next visitor.
  Listener service_listener(port);
  Connection visitor = open_public();
  visitor.send("ping");
  auto service = service_listener.accept();
  ASSERT_TRUE(service);
  EXPECT_EQ(service->receive(4), "ping");
}

TEST_F(LiveTunnel, PublicSideClosingFirstClosesTheLocalConnection) {
  start();
  Connection visitor = open_public();
  auto service = joined_service(visitor);
  ASSERT_TRUE(service);
  // The service keeps sending while the visitor leaves; its connection must be
  // closed under it (its sends start failing), not left open.
  std::atomic<bool> talker_failed{false};
  std::thread talker([&] {
    try {
      for (int i = 0; i < 16384; ++i) service->send(std::string(16384, 'y'));
    } catch (const std::exception&) {
      talker_failed = true;
    }
  });
  visitor.close();
  talker.join();
  EXPECT_TRUE(talker_failed);
  EXPECT_EQ(listening_.wait_for(0s), std::future_status::timeout);
}

TEST_F(LiveTunnel, ServerCuttingATransferClosesTheLocalConnection) {
  start(ServerSettings::with_faults({"close-mid-transfer"}));
  Connection visitor = open_public();
  visitor.send("download please");
  auto service = local_.accept();
  ASSERT_TRUE(service);
  ASSERT_EQ(service->receive(15), "download please");
  std::thread talker([&] {
    try {
      service->send(pattern(8 << 20, 3));
    } catch (const std::exception&) {
      // cut off: expected
    }
  });
  const std::string got = visitor.receive_all(10s);
  talker.join();
  EXPECT_LT(got.size(), std::size_t{8 << 20});
  EXPECT_TRUE(service->closed_within(5s));
  EXPECT_EQ(listening_.wait_for(0s), std::future_status::timeout);  // the tunnel itself survives
}

TEST(TunnelSessions, ForwardedConnectionsResumeTheControlSession) {
  Pki pki;
  pki.provision(k_domain);
  TunnelServer server(pki);
  Runtime runtime;
  auto client = runtime.block_on(Client::connect(pki.config(server.address(), 1, k_domain)));
  ASSERT_TRUE(client) << client.error().display();
  for (int i = 0; i < 2; ++i) {
    auto stream = runtime.block_on(client->open_tls_control());
    ASSERT_TRUE(stream) << stream.error().display();
    EXPECT_EQ(SSL_session_reused(stream->native_handle()), 1) << "connection " << i;
  }
}
