// The public HTTP front door: Host parsing, and requests routed through a real
// `zelvane mirror` process to a real local web app.
#include "devserver/front_door.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <csignal>

#include "test_support/devserver.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_home.hpp"

namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using test_support::port_after;

constexpr const char* k_domain = "app.localhost";  // registered by the devserver's built-in configuration
constexpr const char* k_greeting = "Hello from zelvane-demo-app";

// The demo app is looked up in the devserver's own directory, so both programs must be built into
// the same place.
std::filesystem::path demo_app_bin() {
  return test_support::devserver_bin().parent_path() / "zelvane-demo-app";
}

// Sends one raw request and reads the whole answer (the server closes after it).
std::string exchange(const std::string& address, std::uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address(address), port));
  asio::write(socket, asio::buffer(request));
  std::string answer;
  // Passing an error_code keeps the end of the stream from being thrown as an exception. The code
  // is then ignored, so a reset also returns whatever text had arrived, and callers judge by that
  // text.
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer;
}

// The "Connection: close" header matters because exchange reads until the peer closes. On a
// connection kept alive that read would go on waiting.
std::string get(const std::string& address, std::uint16_t port, const std::string& host, const std::string& target) {
  return exchange(address, port, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
}

}  // namespace

// A found host comes back in lower case without its port or trailing dot, while an IPv6 literal
// keeps its brackets. So "App.LocalHost." with blanks around it gives "app.localhost", and
// "[::1]:8080" gives "[::1]". A missing, empty or malformed Host gives nullopt.
TEST(FrontDoor, HostOfRequestHead) {
  const struct {
    std::string head;
    std::optional<std::string> host;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: app.localhost:8080\r\n\r\n", "app.localhost"},
      {"GET / HTTP/1.1\r\nAccept: */*\r\nhOsT:   App.LocalHost.  \r\n\r\n", "app.localhost"},
      {"GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "[::1]"},
      {"GET / HTTP/1.1\r\nX-Host: app.localhost\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: \r\n\r\n", std::nullopt},
      {"GET / HTTP/1.0\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", std::nullopt},                // unclosed IPv6 literal
      {"GET / HTTP/1.1\r\nHost: user@app.localhost\r\n\r\n", std::nullopt},  // no user information in a Host
  };
  for (const auto& c : cases) EXPECT_EQ(devserver::host_of_request_head(c.head), c.host) << c.head;
}

TEST(FrontDoor, RoutesByHostThroughARealMirror) {
  test_support::TempHome home;
  // Port 0 lets the system choose a free port, which is then read back from the "public=" text the
  // devserver prints.
  test_support::DevServer server({"--auto-approve", "--public-http-port", "0"});
  home.write(".env.local", server.env_local());
  const auto public_port = port_after(server.process().out(), "public=");
  ASSERT_NE(public_port, 0) << server.process().out();

  // Nothing is mirrored yet: every name is a 502, a request without Host a 400.
  EXPECT_TRUE(get(server.address(), public_port, k_domain, "/").starts_with("HTTP/1.1 502"));
  // This one goes through exchange directly because get puts a Host header into its request.
  EXPECT_TRUE(exchange(server.address(), public_port, "GET / HTTP/1.0\r\n\r\n").starts_with("HTTP/1.1 400"));

  const auto login = test_support::run({test_support::zelvane_bin().string(), "login"}, home.options());
  ASSERT_EQ(login.exit_code, 0) << login.out << login.err;

  test_support::Background app({demo_app_bin().string(), "--address", "127.0.0.1", "--port", "0"});
  ASSERT_TRUE(app.wait_for_output("listening on", std::chrono::seconds(10))) << app.err();
  const auto app_port = port_after(app.out(), "listening on ");
  ASSERT_NE(app_port, 0) << app.out();

  // Held by pointer so that the test can end the mirror halfway through with reset() while the app
  // and the devserver keep running.
  auto mirror = std::make_unique<test_support::Background>(
      std::vector<std::string>{test_support::zelvane_bin().string(), "mirror", "-p", std::to_string(app_port),
                               k_domain},
      home.options());
  // Without this wait the first requests could arrive before the tunnel is up and get the 502
  // checked above.
  ASSERT_TRUE(mirror->wait_for_output("Connection established", std::chrono::seconds(20))) << mirror->err();

  // The first row shows that a port in the Host is ignored and that the query string reaches the
  // app unchanged, the second that case does not matter. The third shows that one running tunnel
  // does not answer for other names.
  const struct {
    std::string host;
    std::string target;
    std::string status;
    std::string body;
  } cases[] = {
      {"app.localhost:" + std::to_string(public_port), "/first?x=1", "HTTP/1.1 200", "<code>/first?x=1</code>"},
      {"APP.localhost", "/second", "HTTP/1.1 200", k_greeting},
      {"other.localhost", "/", "HTTP/1.1 502", "No tunnel is up for other.localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto answer = get(server.address(), public_port, c.host, c.target);
    EXPECT_TRUE(answer.starts_with(c.status)) << answer;
    EXPECT_NE(answer.find(c.body), std::string::npos) << answer;
  }
  // A request body reaches the app whole, and the answer comes back on the same connection.
  const std::string body(100000, 'z');
  const auto posted =
      exchange(server.address(), public_port,
               "POST /upload HTTP/1.1\r\nHost: app.localhost\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_TRUE(posted.starts_with("HTTP/1.1 200")) << posted.substr(0, 200);
  // The path echoed by the app shows that the app itself answered, not the front door.
  EXPECT_NE(posted.find("<code>/upload</code>"), std::string::npos);

  // Once the mirror stops, the name has no tunnel any more.
  mirror.reset();
  bool gone = false;
  // The devserver learns of the mirror's end a little later, so the check is repeated: up to 100
  // tries with 50 ms between them, about 5 seconds plus the time of the requests.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = get(server.address(), public_port, k_domain, "/").starts_with("HTTP/1.1 502");
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
}
