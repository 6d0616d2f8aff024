// The client's settings as a server sees them: URL building, headers and
// JSON bodies of every request, and where the base URL comes from.
#include <gtest/gtest.h>

#include "api_client/auth.hpp"
#include "api_client/client.hpp"
#include "api_client/domains.hpp"
#include "client_fixtures.hpp"

namespace {
using api_client_test::ClientHome;
using api_client_test::http_reply;
using api_client_test::run_sync;
using api_client_test::ScriptedServer;

// The value of header `name` in a raw request ("" when absent).
std::string header_of(const std::string& request, const std::string& name) {
  // The leading "\r\n" ties the match to the start of a line, so a name that turns up inside
  // another header's value is not taken for the header. The comparison is case-sensitive.
  const auto at = request.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  // The 4 counts the "\r\n" before the name and the ": " after it: for "Accept" the value starts 6
  // + 4 = 10 characters past the match.
  const auto start = at + name.size() + 4;
  return request.substr(start, request.find("\r\n", start) - start);
}

std::string request_line(const std::string& request) {
  return request.substr(0, request.find("\r\n"));
}
std::string body_of(const std::string& request) {
  // The request must hold the blank line that ends the headers; the 4 skips its "\r\n\r\n". A
  // request without a body gives "".
  return request.substr(request.find("\r\n\r\n") + 4);
}

TEST(ApiClient, RequestsCarryTheClientSettings) {
  ClientHome home;
  // The replies are listed in the order of the calls below: device code, token, domain list,
  // revoke. An interval of 0 and a token in the first poll's reply let the login finish after a
  // single poll. The "extra" key shows that unknown fields are tolerated.
  ScriptedServer server({
      http_reply(200, R"({"verification_uri_complete":"http://x/device?code=A","verification_uri":"http://x/device",)"
                      R"("user_code":"ABCD-1234","interval":0,"expires_in":60,"device_code":"dc-1","extra":[1]})"),
      http_reply(200, R"({"refreshToken":"r-1","access_token":"a-1"})"),
      http_reply(200, R"({"domains":[]})"),
      http_reply(200, "{}"),
  });
  // This has to come before create(), which picks up the base URL. The three trailing slashes must
  // be gone from it, or the request lines below would hold "/api/v1////auth".
  home.set_env("ZELVANE_API_URL", server.base_url() + "/api/v1///");
  auto client = api_client::ApiClient::create();
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->base_url(), server.base_url() + "/api/v1");

  const auto login = api_client_test::log_in(*client);
  ASSERT_TRUE(login.result.has_value()) << login.result.error().text();
  ASSERT_TRUE(run_sync(api_client::domains::list_domains(*client)).has_value());
  ASSERT_TRUE(run_sync(api_client::auth::logout(*client)).has_value());

  const auto requests = server.requests();
  // A fatal check, because the loop below uses the request's index to read the four rows of the
  // table.
  ASSERT_EQ(requests.size(), 4u);
  struct Expected {
    const char* line;
    const char* body;  // nullptr = no body
    const char* authorization;
  };
  // Two values travel from the token reply into later requests: "a-1" becomes the bearer token of
  // the list, and "r-1", received as "refreshToken", is sent back as "refresh_token". An empty
  // authorization means the header is absent, since header_of gives "" then.
  const Expected expected[] = {
      {"POST /api/v1/auth/device/auth HTTP/1.1", R"({"client_id":"zelvane-cli","scope":""})", ""},
      {"POST /api/v1/auth/device/token HTTP/1.1",
       R"({"device_code":"dc-1","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})", ""},
      {"GET /api/v1/domains/cli HTTP/1.1", nullptr, "Bearer a-1"},
      {"POST /api/v1/auth/cli/revoke HTTP/1.1", R"({"refresh_token":"r-1"})", ""},
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& request = requests[i];
    EXPECT_EQ(request_line(request), expected[i].line);
    EXPECT_EQ(header_of(request, "User-Agent"), "api-client/0.1.0") << expected[i].line;
    EXPECT_EQ(header_of(request, "Accept"), "application/json") << expected[i].line;
    EXPECT_EQ(header_of(request, "Authorization"), expected[i].authorization) << expected[i].line;
    if (expected[i].body != nullptr) {
      EXPECT_EQ(header_of(request, "Content-Type"), "application/json") << expected[i].line;
      EXPECT_EQ(body_of(request), expected[i].body) << expected[i].line;
    } else {
      EXPECT_EQ(body_of(request), "") << expected[i].line;
    }
  }
}

TEST(ApiClient, BaseUrlFallsBackToTheBuiltInUrl) {
  ClientHome home;
  const std::optional<std::string> values[] = {std::nullopt, std::string("http://a.example/api/v1\xff")};
  for (const auto& value : values) {
    home.set_env("ZELVANE_API_URL", value);
    auto client = api_client::ApiClient::create();
    ASSERT_TRUE(client.has_value());
    EXPECT_TRUE(client->base_url().starts_with("https://")) << client->base_url();
    EXPECT_TRUE(client->base_url().ends_with("/api/v1")) << client->base_url();
  }
}

TEST(ApiClient, TrimsEveryTrailingSlash) {
  // A base of nothing but slashes shrinks to "", and url() then returns the bare path
  // "/domains/cli".
  const std::pair<const char*, const char*> cases[] = {
      {"http://h/api/v1", "http://h/api/v1"},
      {"http://h/api/v1/", "http://h/api/v1"},
      {"http://h/api/v1///", "http://h/api/v1"},
      {"///", ""},
      {"", ""},
  };
  for (const auto& [input, trimmed] : cases) {
    EXPECT_EQ(api_client::ApiClient(input).base_url(), trimmed) << input;
    EXPECT_EQ(api_client::ApiClient(input).url("/domains/cli"), std::string(trimmed) + "/domains/cli") << input;
  }
}

TEST(ApiClient, BodyTextReplacesInvalidUtf8) {
  // The literal after \xff is split because "b" is a hex digit and would otherwise be read as part
  // of the escape. The replacement character is \xef\xbf\xbd: a sequence cut short gives one,
  // while the three bytes of a surrogate give one apiece.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xe2\x82", "\xef\xbf\xbd"},                              // truncated sequence: one replacement
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate half
      {"\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},
  };
  for (const auto& [raw, text] : cases) EXPECT_EQ(api_client::client::body_text(raw), text);
}

}  // namespace
