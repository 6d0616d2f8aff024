// What the devserver accepts from the people and programs that reach it: the
// approval page takes decisions only from its own page, device codes are
// bounded, visitor text cannot forge log lines, and listening beyond loopback
// is announced. Each against a real devserver process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <sstream>

#include "api_fixtures.hpp"
#include "test_support/devserver.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_home.hpp"
#include "zelvane_core/http.hpp"

namespace {
using namespace std::chrono_literals;

// The value of the hidden form field `name` in an HTML page ("" when absent).
std::string form_field(const std::string& page, const std::string& name) {
  // The match needs the name and value attributes next to each other, in this order and in double
  // quotes. For csrf_token it looks for name="csrf_token" value=" and takes what follows.
  const std::string marker = "name=\"" + name + "\" value=\"";
  const auto at = page.find(marker);
  if (at == std::string::npos) return {};
  const auto start = at + marker.size();
  // The value ends at the next double quote. Without one, substr cuts the oversized count down to
  // the rest of the page.
  return page.substr(start, page.find('"', start) - start);
}

// Turns a failed transfer into an exception carrying its text, which ends the running test. An
// HTTP refusal such as 403 is still a normal reply here, and its status is left to the caller.
zelvane_core::http::Response must(std::expected<zelvane_core::http::Response, zelvane_core::http::Error> reply) {
  if (!reply) throw std::runtime_error(reply.error().text);
  return std::move(*reply);
}

zelvane_core::http::Response fetch(const std::string& url) {
  zelvane_core::http::Request request;
  request.url = url;
  return must(zelvane_core::http::perform(request));
}

// The headers are taken by value because the content type is appended to them. No Origin or
// Referer is added here, so each test row decides by itself which of the two is sent.
long post_form(const std::string& url, const std::string& body, std::vector<std::string> headers) {
  zelvane_core::http::Request request;
  request.method = "POST";
  request.url = url;
  request.body = body;
  headers.push_back("Content-Type: application/x-www-form-urlencoded");
  request.headers = std::move(headers);
  return must(zelvane_core::http::perform(request)).status;
}

}  // namespace

TEST(ApprovalPage, DecidesOnlyForPostsFromItsOwnPageWithThatPagesToken) {
  test_support::DevServer server;
  const auto code = api_test::start_device_flow(server.api_url());
  // A second flow supplies a token that is genuine but belongs to another code's page.
  const auto other = api_test::start_device_flow(server.api_url());
  const std::string user_code = code["user_code"];
  const std::string base = server.base_url();

  const auto page = fetch(code["verification_uri_complete"]);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("x-frame-options"), "DENY");
  EXPECT_EQ(page.header("content-security-policy"), "frame-ancestors 'none'");
  const std::string token = form_field(page.body, "csrf_token");
  ASSERT_GE(token.size(), 40u) << page.body;
  const std::string other_token = form_field(fetch(other["verification_uri_complete"]).body, "csrf_token");
  ASSERT_FALSE(other_token.empty());
  // Loading the same page again must give a new token, yet the first one has to stay valid: the
  // approval at the end of this test still uses it.
  EXPECT_NE(form_field(fetch(code["verification_uri_complete"]).body, "csrf_token"), token) << "one token per page";

  const std::string form = "user_code=" + user_code + "&account=user-demo";
  const struct {
    const char* name;
    std::vector<std::string> headers;
    std::string token;
  } refused[] = {
      {"another site's origin", {"Origin: http://attacker.example"}, token},
      {"an opaque origin", {"Origin: null"}, token},
      {"another port of the same host", {"Origin: " + base.substr(0, base.rfind(':')) + ":1"}, token},
      {"neither Origin nor Referer", {}, token},
      {"another site's page as Referer", {"Referer: http://attacker.example/device"}, token},
      {"a look-alike Referer", {"Referer: " + base + ".attacker.example/device"}, token},
      {"an own-origin post without a token", {"Origin: " + base}, ""},
      {"a made-up token", {"Origin: " + base}, std::string(token.size(), 'A')},
      {"the token of another code's page", {"Origin: " + base}, other_token},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // An empty token leaves the field out of the form altogether instead of sending it without a
    // value.
    const std::string body = c.token.empty() ? form : form + "&csrf_token=" + c.token;
    EXPECT_EQ(post_form(base + "/device/approve", body, c.headers), 403);
    EXPECT_EQ(post_form(base + "/device/deny", body, c.headers), 403);
    // The code must still be pending after both posts, which shows that neither the approval nor
    // the denial took effect behind the 403.
    EXPECT_EQ(api_test::poll(server.api_url(), code["device_code"]).json()["code"], "AUTHORIZATION_PENDING");
  }

  // A browser that sends only the Referer of the page is fine.
  EXPECT_EQ(post_form(base + "/device/approve", form + "&csrf_token=" + token,
                      {"Referer: " + code["verification_uri_complete"].get<std::string>()}),
            200);
  // The successful poll shows that the approval was recorded, and that the refused posts before it
  // used up neither the code nor the token.
  EXPECT_EQ(api_test::poll(server.api_url(), code["device_code"]).status, 200);
}

TEST(DeviceCodes, AtMostTheBoundWaitAndFurtherRequestsGet429) {
  // With --auto-approve a code can be redeemed by its first poll, which is how this test frees a
  // place without visiting the approval page.
  test_support::DevServer server({"--max-pending-codes", "3", "--auto-approve"});
  std::vector<nlohmann::json> codes;
  for (int i = 0; i < 3; ++i) codes.push_back(api_test::start_device_flow(server.api_url()));
  // Asking twice shows that a refusal changes nothing: the second request meets the same full
  // table as the first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto refused = api_test::post(server.api_url() + "/auth/device/auth", R"({"client_id":"zelvane-cli"})");
    EXPECT_EQ(refused.status, 429) << refused.body;
    EXPECT_EQ(refused.json()["code"], "TOO_MANY_REQUESTS");
  }
  // A code used up makes room for one more.
  EXPECT_EQ(api_test::poll(server.api_url(), codes[0]["device_code"]).status, 200);
  const auto next = api_test::post(server.api_url() + "/auth/device/auth", R"({"client_id":"zelvane-cli"})");
  EXPECT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(api_test::poll(server.api_url(), codes[1]["device_code"]).status, 200) << "waiting codes are kept";
}

namespace {

// POSTs a device-code request to the API from the local address `source` and
// returns the answer's status line and body.
std::string request_code_from(const std::string& api_url, const std::string& source) {
  const auto after_scheme = api_url.substr(api_url.find("://") + 3);
  const auto slash = after_scheme.find('/');
  const auto authority = after_scheme.substr(0, slash);
  const auto prefix = slash == std::string::npos ? std::string() : after_scheme.substr(slash);
  const auto colon = authority.rfind(':');
  const auto address = authority.substr(0, colon);
  const auto port = static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1)));
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.open(boost::asio::ip::tcp::v4());
  // Binding before connecting fixes the address the devserver sees as the client's; port 0 leaves
  // the local port to the system. The socket has to be opened first, since bind needs an existing
  // descriptor.
  socket.bind({boost::asio::ip::make_address(source), 0});
  socket.connect({boost::asio::ip::make_address(address), port});
  const std::string body = R"({"client_id":"zelvane-cli"})";
  const std::string request =
      "POST " + prefix + "/auth/device/auth HTTP/1.1\r\nHost: " + authority +
      "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  boost::asio::write(socket, boost::asio::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  // The request asks for "Connection: close", so reading to the end of the stream yields the whole
  // answer. The end arrives as an error code, which is ignored.
  boost::asio::read(socket, boost::asio::dynamic_buffer(answer), ec);
  return answer;
}

}  // namespace

// One client address may hold only its share of the codes waiting for
// approval: past it that address gets 429 while others are still served.
TEST(DeviceCodes, OneAddressHoldsAtMostItsShareOfTheWaitingCodes) {
  // The total of 10 lies far above the share of 2. The two codes granted here cannot fill it, so
  // the refusals below must come from the limit per address.
  test_support::DevServer server({"--max-pending-codes", "10", "--max-pending-codes-per-address", "2"});
  const std::string greedy = test_support::free_loopback_address();
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(request_code_from(server.api_url(), greedy).starts_with("HTTP/1.1 200")) << i;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto refused = request_code_from(server.api_url(), greedy);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 429")) << refused;
    // The status is the same 429 as for the total limit, so the text is what tells the two limits
    // apart.
    EXPECT_NE(refused.find("this address already has the most device codes waiting for approval"), std::string::npos)
        << refused;
  }
  const auto other = request_code_from(server.api_url(), test_support::free_loopback_address());
  EXPECT_TRUE(other.starts_with("HTTP/1.1 200")) << other;
}

namespace {

// The port in "... public=http://ADDR:PORT" of the devserver's ready line.
std::uint16_t public_port(const std::string& ready) {
  const auto at = ready.find("public=http://");
  const auto end = ready.find_first_of(" \n", at);
  const auto colon = ready.rfind(':', end);
  return static_cast<std::uint16_t>(std::stoi(ready.substr(colon + 1, end - colon - 1)));
}

// Sends `request` to the front door and reads its whole answer.
std::string ask_front_door(const std::string& address, std::uint16_t port, const std::string& request) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address(address), port});
  boost::asio::write(socket, boost::asio::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  // The log test's requests carry no "Connection: close", so this read relies on the front door
  // closing the connection after its error answer.
  boost::asio::read(socket, boost::asio::dynamic_buffer(answer), ec);
  return answer;
}

}  // namespace

TEST(FrontDoorLog, VisitorTextCannotEndALineOrSendTerminalControls) {
  test_support::DevServer server({"--public-http-port", "0"});
  const auto port = public_port(server.process().out());
  // The first request hides a line feed followed by text shaped like a log entry. The second puts
  // a carriage return and a clear-screen sequence into the Host. The third has no Host and carries
  // a set-title sequence ending in a bell, then a delete byte.
  const struct {
    const char* name;
    std::string request;
  } visitors[] = {
      {"line feed in the request line",
       "GET /\nfront door: forged.localhost GET / HTTP/1.1 -> tunnel port 1 HTTP/1.1\r\nHost: a.localhost\r\n\r\n"},
      {"carriage return and escape in the Host",
       "GET / HTTP/1.1\r\nHost: b.localhost\rfront door: forged\x1b[2J\r\n\r\n"},
      {"no Host, control bytes in the target", "GET /\x1b]0;title\x07\x7f HTTP/1.1\r\n\r\n"},
  };
  for (const auto& v : visitors) {
    SCOPED_TRACE(v.name);
    const auto answer = ask_front_door(server.address(), port, v.request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 4") || answer.starts_with("HTTP/1.1 5")) << answer;
  }
  // The log comes from another process and may lag behind the answers. The text waited for is the
  // four characters \x7f, the escaped form of the delete byte in the last request, so the log is
  // read after that visitor has been recorded.
  ASSERT_TRUE(server.process().wait_for_output("\\x7f", 5s)) << server.process().err();
  std::istringstream log(server.process().err());
  int front_door_lines = 0;
  for (std::string line; std::getline(log, line);) {
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_EQ(line.find('\x7f'), std::string::npos);
    // getline splits at line feeds, so a line feed logged as it came would make the forged text a
    // line of its own and be caught here. It would also raise the count of front door lines above
    // three.
    EXPECT_FALSE(line.starts_with("front door: forged"));
    if (line.starts_with("front door: ")) ++front_door_lines;
  }
  EXPECT_EQ(front_door_lines, 3) << "one line per visitor";
  // The line feed has to appear as the text \x0a inside the line, so what the visitor sent stays
  // readable.
  EXPECT_NE(server.process().err().find("GET /\\x0afront door: forged.localhost"), std::string::npos);
}

TEST(Listeners, AnAddressOtherThanLoopbackIsAnnounced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
  // A namespace of its own gives a non-loopback address that no other machine can reach.
  const auto data = test_support::make_temp_dir("devserver-exposed");
  // A new network namespace starts with its loopback interface down, so that is brought up before
  // the address is added and the devserver listens. The exec replaces the shell, which makes the
  // devserver the very process that Background started.
  const std::string command = "ip link set lo up && ip addr add 192.0.2.10/32 dev lo && exec " +
                              test_support::devserver_bin().string() + " --data-dir " + data.string() +
                              " --http-address 192.0.2.10 --tunnel-address 127.0.0.1 --public-http-address 127.0.0.1"
                              " --public-http-port 0";
  test_support::Background exposed({"unshare", "--net", "sh", "-c", command});
  ASSERT_TRUE(exposed.wait_for_output("zelvane-devserver ready:", 20s)) << exposed.err();
  const std::string warning = "zelvane-devserver: warning: listening on ";
  EXPECT_NE(exposed.err().find(warning + "192.0.2.10:"), std::string::npos) << exposed.err();
  // The same process also listens on loopback for tunnels and public HTTP. Those listeners must
  // not be announced, so the warning depends on each listener's address.
  EXPECT_EQ(exposed.err().find(warning + "127.0.0.1"), std::string::npos) << exposed.err();

  test_support::DevServer local;
  EXPECT_EQ(local.process().err().find(warning), std::string::npos) << local.process().err();
  // With an error_code a failed cleanup does not throw, so it cannot fail the test.
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
}
