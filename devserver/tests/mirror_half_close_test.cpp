// The half-close end to end through a devserver process and `zelvane mirror`:
// a visitor that sends its whole request and shuts down its sending side gets
// the whole reply. It runs the real zelvane executable, so it lives outside the
// tunnel tests (dravik_lib_tests, devserver_tunnel_tests), which the
// ThreadSanitizer suite builds without zelvane.
#include <gtest/gtest.h>

#include <ostream>
#include <thread>

#include "test_support/devserver.hpp"
#include "test_support/process.hpp"
#include "tunnel_test/tunnel_fixture.hpp"

using namespace tunnel_test;
using End = Connection::End;

TEST(MirrorHalfClose, VisitorThatHalfClosesGetsTheReplyThroughAMirror) {
  test_support::TempHome home;
  test_support::DevServer server({"--auto-approve", "--public-http-port", "0"});
  home.write(".env.local", server.env_local());
  const auto public_port = test_support::port_after(server.process().out(), "public=");
  ASSERT_NE(public_port, 0) << server.process().out();
  const auto login = test_support::run({test_support::zelvane_bin().string(), "login"}, home.options());
  ASSERT_EQ(login.exit_code, 0) << login.out << login.err;

  Listener local;
  test_support::Background mirror(
      {test_support::zelvane_bin().string(), "mirror", "-p", std::to_string(local.port()), k_domain}, home.options());
  ASSERT_TRUE(mirror.wait_for_output("Connection established", std::chrono::seconds(20))) << mirror.err();

  // The visitor sends its whole request and shuts down its sending side, as
  // `nc -N` does; the service answers only once it has read the end.
  const std::string body = pattern(2 << 20, 6);
  const std::string request = "POST /digest HTTP/1.1\r\nHost: app.localhost\r\n\r\n" + body;
  Connection visitor = Connection::connect(server.address(), public_port);
  std::thread sender([&] {
    visitor.send(request);
    visitor.shutdown_send();
  });
  auto service = local.accept(10s);
  ASSERT_TRUE(service);
  const auto [received, request_end] = service->receive_to_end(10s);
  sender.join();
  EXPECT_EQ(request_end, End::clean);
  EXPECT_TRUE(received == request) << received.size() << " of " << request.size() << " bytes";

  const std::string answer = "HTTP/1.1 200 OK\r\n\r\n" + pattern(1 << 20, 7);
  service->send(answer);
  service->close();
  const auto [reply, reply_end] = visitor.receive_to_end(10s);
  EXPECT_EQ(reply_end, End::clean);
  EXPECT_TRUE(reply == answer) << reply.size() << " of " << answer.size() << " bytes";
}
