// The typed credentials reader, and the account operations reached through
// ApiClientTrait with their errors wrapped as the front end's Api variant.
#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>

#include "test_support/async.hpp"
#include "test_support/devserver.hpp"
#include "test_support/scoped_home.hpp"
#include "zelvane_cli/api_client_adapter.hpp"
#include "zelvane_cli/models.hpp"

namespace {
using zelvane_cli::models::parse_stored_creds;
using zelvane_cli::models::StoredCreds;

// The input also carries things no assertion reads: a numeric "avatar", a "seats" list, nested
// unknown data and a second "unknown" key. The parse has to succeed all the same, so neither an
// unexpected type nor a repeat under such a key may turn into an error.
TEST(StoredCreds, ReadsEveryFieldUnderItsAcceptedKeys) {
  const auto full = parse_stored_creds(R"({
    "access_token": "at", "refreshToken": "rt", "userId": "u-1",
    "user": {"id": "u-1", "email": "me@example.test", "name": "Me", "avatar": 5},
    "license": {"license_type": "Pro", "key": "k", "active": true, "seats": [1]},
    "expires": "2030-01-01T00:00:00Z", "ca_certificate_pem": "ca", "cert_issue_endpoint": "https://x/issue",
    "tunnel_host": "192.0.2.1", "unknown": {"deep": [1, {"x": null}]}, "unknown": 2})");
  // A failure message is evaluated only when the assertion fails, so error() is read only when
  // there is no value. ASSERT is needed here because the lines below dereference the result.
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->access_token, "at");
  EXPECT_EQ(full->refresh_token, "rt");
  EXPECT_EQ(full->user_id, "u-1");
  ASSERT_TRUE(full->user.has_value());
  EXPECT_EQ(full->user->id, "u-1");
  EXPECT_EQ(full->user->email, "me@example.test");
  EXPECT_EQ(full->user->name, "Me");
  ASSERT_TRUE(full->license.has_value());
  EXPECT_EQ(full->license->license_type, "Pro");
  EXPECT_EQ(full->license->key, "k");
  EXPECT_TRUE(full->license->active);
  EXPECT_EQ(full->expires, "2030-01-01T00:00:00Z");
  EXPECT_EQ(full->ca_certificate_pem, "ca");
  EXPECT_EQ(full->cert_issue_endpoint, "https://x/issue");
  EXPECT_EQ(full->tunnel_host, "192.0.2.1");

  struct Case {
    const char* text;
    const char* access_token;
    std::optional<std::string> refresh_token;
  };
  // The access token is accepted under three spellings and the refresh token under two. In the
  // last row a null "refreshToken" has to read as absent, not as an error or an empty string.
  const Case spellings[] = {
      {R"({"access_token":"a"})", "a", std::nullopt},
      {R"({"accessToken":"b","refresh_token":"r"})", "b", "r"},
      {R"({"token":"c","refreshToken":null})", "c", std::nullopt},
  };
  for (const auto& c : spellings) {
    const auto creds = parse_stored_creds(c.text);
    ASSERT_TRUE(creds.has_value()) << c.text << ": " << creds.error();
    EXPECT_EQ(creds->access_token, c.access_token) << c.text;
    EXPECT_EQ(creds->refresh_token, c.refresh_token) << c.text;
  }
}

// The two texts must give the same result: one leaves the optional keys out, the other names each
// of them with null.
TEST(StoredCreds, NullAndMissingOptionalFieldsAreAbsent) {
  const char* texts[] = {
      R"({"access_token":"a"})",
      R"({"access_token":"a","user":null,"license":null,"expires":null,"userId":null,"tunnel_host":null,)"
      R"("ca_certificate_pem":null,"cert_issue_endpoint":null,"refreshToken":null})",
  };
  for (const char* text : texts) {
    const auto creds = parse_stored_creds(text);
    ASSERT_TRUE(creds.has_value()) << text << ": " << creds.error();
    // Joined with || so that one field that is present fails the check; the message then shows
    // which text it was, but not which field.
    EXPECT_FALSE(creds->user || creds->license || creds->expires || creds->user_id || creds->tunnel_host ||
                 creds->ca_certificate_pem || creds->cert_issue_endpoint || creds->refresh_token)
        << text;
  }
  // Null is also accepted one level down, for the name inside "user", while a user without "email"
  // is an error in the rejection test below.
  const auto nameless = parse_stored_creds(R"({"access_token":"a","user":{"id":"i","email":"e","name":null}})");
  ASSERT_TRUE(nameless.has_value()) << nameless.error();
  EXPECT_FALSE(nameless->user->name.has_value());
}

// The refresh token follows the one rule every reader of the file shares
// (logout's too): "refresh_token" decides when present, even as null, and
// "refreshToken" is taken only without it, so a file carrying both is read.
TEST(StoredCreds, FirstRefreshTokenSpellingPresentDecides) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // The first two rows hold the same pair in both orders and both give "s", so position in the
  // file does not matter. In the fourth row the null wins over "r" and the result is no token.
  const Case cases[] = {
      {R"({"access_token":"a","refreshToken":"r","refresh_token":"s"})", "s"},
      {R"({"access_token":"a","refresh_token":"s","refreshToken":"r"})", "s"},
      {R"({"access_token":"a","refreshToken":"r"})", "r"},
      {R"({"access_token":"a","refresh_token":null,"refreshToken":"r"})", std::nullopt},
      {R"({"access_token":"a"})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto creds = parse_stored_creds(c.text);
    ASSERT_TRUE(creds.has_value()) << c.text << " -> " << creds.error();
    EXPECT_EQ(creds->refresh_token, c.expected) << c.text;
  }
}

// Spellings of the access token count as one field, so "token" followed by "access_token" is a
// duplicate, reported under the name `access_token`. The two refresh token spellings are tracked
// apart: together they are accepted, as the test above shows, but repeating either one is an
// error.
TEST(StoredCreds, RejectsDuplicatedMissingAndMistypedFields) {
  struct Case {
    const char* text;
    const char* expected;  // part of the error text
  };
  // A null still counts as an occurrence: "expires" given as null and then as a string is a
  // duplicate. The required access token also refuses null, which the optional fields accept.
  // Truncated text and empty text both end as a parse error.
  const Case cases[] = {
      {R"({"access_token":"a","accessToken":"b"})", "duplicate field `access_token`"},
      {R"({"token":"b","access_token":"a"})", "duplicate field `access_token`"},
      {R"({"access_token":"a","access_token":"a"})", "duplicate field `access_token`"},
      {R"({"access_token":"a","refresh_token":"r","refresh_token":"s"})", "duplicate field `refresh_token`"},
      {R"({"access_token":"a","refreshToken":"r","refreshToken":"s"})", "duplicate field `refreshToken`"},
      {R"({"access_token":"a","expires":null,"expires":"2030-01-01T00:00:00Z"})", "duplicate field `expires`"},
      {R"({"access_token":"a","user":{"id":"i","id":"j","email":"e"}})", "duplicate field `id`"},
      {R"({})", "missing field `access_token`"},
      {R"({"refreshToken":"r","userId":"u"})", "missing field `access_token`"},
      {R"({"access_token":"a","license":{"license_type":"Pro","active":true}})", "missing field `key`"},
      {R"({"access_token":"a","user":{"id":"i"}})", "missing field `email`"},
      {R"({"access_token":5})", "invalid type: integer `5`, expected a string"},
      {R"({"access_token":null})", "invalid type: null, expected a string"},
      {R"({"access_token":"a","expires":1772704800})", "invalid type: integer `1772704800`, expected a string"},
      {R"({"access_token":"a","license":{"license_type":"Pro","key":"k","active":"yes"}})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"access_token":"a","user":"me"})", "invalid type: string \"me\", expected struct UserInfo"},
      {R"(["a"])", "invalid type: sequence, expected struct StoredCreds"},
      {R"("a")", "expected struct StoredCreds"},
      {R"({"access_token":"a")", "parse error"},
      {"", "parse error"},
  };
  for (const auto& c : cases) {
    const auto creds = parse_stored_creds(c.text);
    ASSERT_FALSE(creds.has_value()) << c.text;
    // Searches for a part of the message, so the parser may put other text around it without
    // breaking the table.
    EXPECT_NE(creds.error().find(c.expected), std::string::npos) << c.text << " -> " << creds.error();
  }
}

using test_support::run_sync;
using test_support::ScopedHome;

// The steps build on each other: the device code feeds the approval, the approval leaves
// credentials.json behind, and the domain list and the logout take no token as an argument but
// rely on that stored session.
TEST(ApiClientAdapter, RunsTheAccountOperationsAgainstTheService) {
  // Nobody confirms the device code during the test, so the server has to approve it by itself for
  // wait_for_approval to return a login.
  test_support::DevServer server({"--auto-approve"});
  ScopedHome home;
  const api_client::ApiClient client(server.api_url());
  zelvane_cli::traits::ApiClientAdapter adapter(client);
  // The calls go through the interface reference, the way code that knows only the trait makes
  // them.
  zelvane_cli::traits::ApiClientTrait& api = adapter;

  const auto device = run_sync(api.request_device_code());
  ASSERT_TRUE(device.has_value()) << device.error().display();
  const auto login = run_sync(api.wait_for_approval(*device));
  ASSERT_TRUE(login.has_value()) << login.error().display();
  // Reads back the file the login wrote, which checks that the parser tested above accepts what
  // the client really stores.
  const auto creds = parse_stored_creds(test_support::slurp(home.temp().app_dir() / "credentials.json"));
  ASSERT_TRUE(creds.has_value()) << creds.error();
  EXPECT_EQ(creds->user->email, "demo@zelvane.localhost");
  EXPECT_EQ(creds->license->license_type, "Developer");
  EXPECT_TRUE(creds->refresh_token.has_value());

  const auto domains = run_sync(api.list_domains());
  ASSERT_TRUE(domains.has_value()) << domains.error().display();
  ASSERT_EQ(domains->size(), 1u);
  EXPECT_EQ(domains->front().name, "app.localhost");

  const auto logout = run_sync(api.logout());
  ASSERT_TRUE(logout.has_value()) << logout.error().display();
  // Logout has two effects, checked separately: the outcome says the token was revoked, and the
  // local file is gone.
  EXPECT_EQ(logout->kind, api_client::auth::RevokeOutcome::Kind::revoked);
  EXPECT_FALSE(std::filesystem::exists(home.temp().app_dir() / "credentials.json"));
}

// No server is started, and the home begins without credentials, so each operation fails at its
// own first obstacle and shows how that error is wrapped.
TEST(ApiClientAdapter, WrapsFailuresAsApiErrors) {
  ScopedHome home;
  const api_client::ApiClient client("http://" + test_support::free_loopback_address(9) + ":9/api/v1");
  zelvane_cli::traits::ApiClientAdapter adapter(client);

  const auto domains = run_sync(adapter.list_domains());
  ASSERT_FALSE(domains.has_value());
  EXPECT_EQ(domains.error().kind(), zelvane_cli::error::Error::Kind::Api);
  // Two prefixes stack up here, "API client error: " for the Api variant and "An unexpected error
  // occurred: " for the Other inside it. The debug form shows the same nesting as Api(Other(...)).
  EXPECT_EQ(domains.error().display(),
            "API client error: An unexpected error occurred: Not logged in: no credentials found");
  EXPECT_EQ(domains.error().debug(), R"(Api(Other("Not logged in: no credentials found")))");

  const auto login = run_sync(adapter.request_device_code());
  ASSERT_FALSE(login.has_value());
  // Only the beginning is compared, since the rest is the text of the underlying connection
  // failure.
  EXPECT_TRUE(login.error().display().starts_with(
      "API client error: An unexpected error occurred: Failed to initiate device auth: "))
      << login.error().display();
  // Built by hand because the request above returned no device code; this way polling can fail on
  // its own account.
  api_client::auth::DeviceAuthResponse device;
  device.device_code = "d";
  device.expires_in = 60;
  const auto polled = run_sync(adapter.wait_for_approval(device));
  ASSERT_FALSE(polled.has_value());
  EXPECT_TRUE(polled.error().display().starts_with("API client error: An unexpected error occurred: Polling error: "))
      << polled.error().display();

  // An output stream does not create directories, so the directory comes first. The temporary
  // stream closes at the end of its statement, which puts the "{}" on disk before logout reads it.
  std::filesystem::create_directories(home.temp().app_dir());
  std::ofstream(home.temp().app_dir() / "credentials.json") << "{}";
  const auto logout = run_sync(adapter.logout());
  ASSERT_FALSE(logout.has_value());
  // The same "{}" would make parse_stored_creds complain about `access_token`; logout reports the
  // refresh token instead, the one it needs for revoking.
  EXPECT_EQ(logout.error().debug(), R"(Api(Other("Missing refresh_token in credentials file")))");
}

}  // namespace
