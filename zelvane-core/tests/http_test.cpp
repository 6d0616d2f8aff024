// Status texts, transport failures and stops of the HTTP client.
#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "test_support/sockets.hpp"
#include "zelvane_core/http.hpp"

using zelvane_core::http::status_text;

// Checks the HTTP client's status texts, its error for a refused connection, and that root
// certificates are built in.
TEST(Http, StatusTexts) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(200), "200 OK");
  // 599 has no registered reason phrase, so the placeholder is expected.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(Http, RefusedConnectionIsAnError) {
  zelvane_core::http::Request request;
  // Nothing normally listens on loopback port 9; a local service there would make this test fail.
  request.url = "http://127.0.0.1:9/nothing";
  auto result = zelvane_core::http::perform(request);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text.find("error sending request for url (http://127.0.0.1:9/nothing)"), std::string::npos);
}

TEST(Http, BuiltInRootsAreEmbedded) {
  EXPECT_NE(zelvane_core::http::builtin_root_certificates().find("BEGIN CERTIFICATE"), std::string::npos);
}

// A stop ends a transfer at once wherever it waits: for an answer that never
// comes, in a TCP connect that never completes, or before it starts.
TEST(Http, StopEndsTheTransferAtOnce) {
  using namespace std::chrono_literals;
  test_support::Listener silent;  // takes the connection, never answers
  test_support::Listener stalled(0, "127.0.0.1", 0);
  stalled.fill_accept_queue();  // further connects wait forever
  const struct {
    const char* name;
    std::uint16_t port;
    bool stopped_before;
  } cases[] = {
      {"waiting for the answer", silent.port(), false},
      {"in the TCP connect", stalled.port(), false},
      {"stopped before it starts", silent.port(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    if (c.stopped_before) stop.request_stop();
    zelvane_core::http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(c.port) + "/releases/latest";
    request.timeout = 30s;
    request.stop = stop.get_token();
    std::thread stopper([&] {
      std::this_thread::sleep_for(300ms);
      stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    auto result = zelvane_core::http::perform(request);
    const auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text.ends_with(": stopped")) << result.error().text;
    EXPECT_LT(took, 3s);
  }
}
