// The API client's errors carry what failed as values: the kind and, when the
// service answered, its status; the text is the one every caller shows.
#include <gtest/gtest.h>

#include <functional>

#include "api_client/auth.hpp"
#include "api_client/client.hpp"
#include "api_client/domains.hpp"
#include "client_fixtures.hpp"
#include "test_support/devserver.hpp"

using api_client::error::Error;
using api_client_test::ClientHome;
using api_client_test::run_sync;
using Kind = Error::Kind;

TEST(ApiErrorKinds, EachFailureNamesItsKindAndTheServicesStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> server_args;    // empty: no server (a dead address)
    std::optional<std::string> credentials;  // recorded for the API used; nullopt: no file
    std::function<std::expected<void, Error>(const api_client::ApiClient&)> run;
    Kind kind;
    std::optional<long> status;
    std::string text_start;
  };
  const auto list = [](const api_client::ApiClient& client) -> std::expected<void, Error> {
    auto domains = run_sync(api_client::domains::list_domains(client));
    if (!domains) return std::unexpected(domains.error());
    return {};
  };
  const auto logout = [](const api_client::ApiClient& client) -> std::expected<void, Error> {
    auto revoked = run_sync(api_client::auth::logout(client));
    if (!revoked) return std::unexpected(revoked.error());
    return {};
  };
  const auto device = [](const api_client::ApiClient& client) -> std::expected<void, Error> {
    auto code = run_sync(api_client::auth::request_device_code(client));
    if (!code) return std::unexpected(code.error());
    return {};
  };
  const auto session = [](const api_client::ApiClient& client) { return run_sync(client.validate_session()); };
  const std::vector<Case> cases = {
      {"domain list 404",
       {"--fail-http", "/domains/cli=404:0:nope"},
       R"({"access_token":"t"})",
       list,
       Kind::status,
       404,
       "Failed to list domains (status 404 Not Found): nope"},
      {"domain list 500",
       {"--fail-http", "/domains/cli=500"},
       R"({"access_token":"t"})",
       list,
       Kind::status,
       500,
       "Failed to list domains (status 500 Internal Server Error): "},
      {"domain list not a list",
       {"--fail-http", "/domains/cli=200:0:[]"},
       R"({"access_token":"t"})",
       list,
       Kind::invalid_reply,
       std::nullopt,
       "Failed to parse domain list: "},
      {"domain list unreachable",
       {},
       R"({"access_token":"t"})",
       list,
       Kind::transport,
       std::nullopt,
       "Failed to fetch domains: "},
      {"domain list without a session",
       {},
       std::nullopt,
       list,
       Kind::not_logged_in,
       std::nullopt,
       "Not logged in: no credentials found"},
      {"domain list, invalid session",
       {},
       R"({"refresh_token":"r"})",
       list,
       Kind::credentials_invalid,
       std::nullopt,
       "Failed to parse credentials: missing field `access_token`"},
      {"logout without refresh token",
       {},
       R"({"access_token":"t"})",
       logout,
       Kind::missing_token,
       std::nullopt,
       "Missing refresh_token in credentials file"},
      {"logout, file not JSON",
       {},
       "{",
       logout,
       Kind::credentials_invalid,
       std::nullopt,
       "Invalid credentials format: "},
      {"device code refused",
       {"--fail-http", "/auth/device/auth=503"},
       std::nullopt,
       device,
       Kind::status,
       503,
       "Device auth initiation failed (status 503 Service Unavailable)"},
      {"expired session",
       {},
       R"({"access_token":"t","expires":"2001-01-01T00:00:00Z"})",
       session,
       Kind::session_expired,
       std::nullopt,
       "Session revoked or expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<test_support::DevServer> server;
    if (!c.server_args.empty()) server.emplace(c.server_args);
    const std::string api_url = server ? server->api_url() : api_client_test::dead_url() + "/api/v1";
    ClientHome home;
    if (c.credentials) home.write_credentials(api_client_test::recorded_for(*c.credentials, api_url));
    const auto result = c.run(api_client::ApiClient(api_url));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().text();
    EXPECT_EQ(result.error().status(), c.status);
    EXPECT_TRUE(result.error().text().starts_with(c.text_start)) << result.error().text();
    EXPECT_EQ(result.error().display(), "An unexpected error occurred: " + result.error().text());
    EXPECT_TRUE(result.error().debug().starts_with("Other(\"")) << result.error().debug();
  }

  // A session of another API: refused by its kind before anything is sent.
  test_support::DevServer server;
  ClientHome home;
  home.write_credentials(
      api_client_test::recorded_for(R"({"access_token":"t","refresh_token":"r"})", "http://127.0.0.1:1/api/v1"));
  const api_client::ApiClient client(server.api_url());
  using Run = std::function<std::expected<void, Error>(const api_client::ApiClient&)>;
  for (const Run& run : {Run(list), Run(logout)}) {
    const auto result = run(client);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Kind::origin_mismatch) << result.error().text();
  }
}
