// Status texts and transport failures of the HTTP client.
#include <gtest/gtest.h>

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
