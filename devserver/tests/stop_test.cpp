// The devserver's orderly stop through the real process: a signal closes the
// listeners at once, lets running connections finish within the stop grace,
// ends them after it (or at a second signal), joined ones through a real
// mirror included, and the process exits 0.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "test_support/devserver.hpp"
#include "test_support/process.hpp"
#include "test_support/sockets.hpp"
#include "test_support/temp_home.hpp"

using namespace std::chrono_literals;

namespace {

// The port of "http://ADDR:PORT/api/v1".
std::uint16_t api_port(const test_support::DevServer& server) {
  const std::string& url = server.api_url();
  const auto colon = url.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, url.find('/', colon) - colon - 1)));
}

bool refuses_connections(const std::string& address, std::uint16_t port) {
  try {
    test_support::Connection::connect(address, port);
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace

TEST(DevserverStop, SignalClosesListenersAndEndsConnectionsWithinTheGrace) {
  const struct {
    const char* name;
    const char* grace;
    bool idle_connection;  // a keep-alive API connection that never sends
    bool second_signal;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds at_most;
  } cases[] = {
      {"nothing running: no wait for the grace", "30", false, false, 0ms, 1500ms},
      {"an idle connection: ended after the grace", "0.6", true, false, 500ms, 3000ms},
      {"a second signal: ended at once", "30", true, true, 0ms, 2000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::DevServer server({"--stop-grace", c.grace});
    const auto port = api_port(server);
    ASSERT_NE(port, 0);
    std::optional<test_support::Connection> idle;
    if (c.idle_connection) idle.emplace(test_support::Connection::connect(server.address(), port));
    std::this_thread::sleep_for(100ms);  // the connection is being served

    const auto started = std::chrono::steady_clock::now();
    server.process().signal(SIGTERM);
    if (c.second_signal) {
      std::this_thread::sleep_for(100ms);
      server.process().signal(SIGINT);
    }
    if (c.idle_connection && !c.second_signal) {
      // During the grace: no new connection is taken, the running one still is served.
      for (int i = 0; i < 50 && !refuses_connections(server.address(), port); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(refuses_connections(server.address(), port));
      EXPECT_FALSE(idle->closed_within(200ms));
    }
    const auto status = server.process().wait(10s);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(status) << server.process().err();
    EXPECT_EQ(*status, 0) << server.process().err();
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
    if (idle) {
      EXPECT_TRUE(idle->closed_within(1s));
    }
    EXPECT_NE(server.process().err().find("zelvane-devserver: stopping: no new connections"), std::string::npos)
        << server.process().err();
  }
}

// A visitor joined through the front door and a real `zelvane mirror` to a
// local service is copied by two joins in the devserver (visitor to the
// tunnel's port, that port to the forwarded connection). After the grace both
// end on their stop signals, as every other connection does: the event loop
// is never stopped under them. The mirror reconnects, so it keeps its end of
// the forwarded connection open: only the devserver can end it.
TEST(DevserverStop, JoinedConnectionsEndOnTheirSignalsAfterTheGrace) {
  test_support::TempHome home;
  test_support::DevServer server({"--auto-approve", "--public-http-port", "0", "--stop-grace", "0.5"});
  home.write(".env.local", server.env_local());
  const auto public_port = test_support::port_after(server.process().out(), "public=");
  ASSERT_NE(public_port, 0) << server.process().out();
  const auto login = test_support::run({test_support::zelvane_bin().string(), "login"}, home.options());
  ASSERT_EQ(login.exit_code, 0) << login.out << login.err;

  test_support::Listener service;
  test_support::Background mirror({test_support::zelvane_bin().string(), "mirror", "--reconnect", "-p",
                                   std::to_string(service.port()), "app.localhost"},
                                  home.options());
  ASSERT_TRUE(mirror.wait_for_output("Connection established", 20s)) << mirror.err();

  auto visitor = test_support::Connection::connect(server.address(), public_port);
  visitor.send("GET /stream HTTP/1.1\r\nHost: app.localhost\r\n\r\n");
  auto local = service.accept(10s);
  ASSERT_TRUE(local) << server.process().err();
  EXPECT_NE(local->receive(10, 5s), "");
  // The service answers in part and then keeps the connection open, as a stream would.
  local->send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
  EXPECT_TRUE(visitor.receive(15, 5s).starts_with("HTTP/1.1 200 OK"));

  server.process().signal(SIGTERM);
  EXPECT_FALSE(visitor.closed_within(300ms));  // the grace: still served
  const auto status = server.process().wait(10s);
  ASSERT_TRUE(status) << server.process().err();
  EXPECT_EQ(*status, 0) << server.process().err();
  EXPECT_TRUE(visitor.closed_within(1s));
  EXPECT_EQ(server.process().err().find("stopping the event loop"), std::string::npos) << server.process().err();
}
