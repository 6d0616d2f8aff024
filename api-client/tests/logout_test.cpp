// Session revoke against the real devserver: the revoked session stops
// working, refusals are warnings, and local problems stop before any request.
#include <gtest/gtest.h>

#include <fstream>

#include "api_client/auth.hpp"
#include "api_client/client.hpp"
#include "api_client/domains.hpp"
#include "client_fixtures.hpp"
#include "test_support/devserver.hpp"
#include "zelvane_core/http.hpp"

namespace {
using api_client_test::ClientHome;
using api_client_test::count_of;
using api_client_test::run_sync;
namespace fs = std::filesystem;

using Kind = api_client::auth::RevokeOutcome::Kind;

// The outcome, and what was printed (the module prints nothing: the logout
// command shows the outcome).
struct LogoutRun {
  std::expected<api_client::auth::RevokeOutcome, api_client::error::Error> result;
  std::string out;
  // Filled last in run_logout. Braced initializers are evaluated left to right, so both captures
  // have ended by the time the struct is returned.
  std::string err;
};

// Runs logout to completion with both streams captured. GoogleTest allows one active capture per
// stream, so each must be fetched before the next run, even when logout returns an error.
LogoutRun run_logout(const std::string& api_url) {
  const api_client::ApiClient client(api_url);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto result = run_sync(api_client::auth::logout(client));
  std::string out = testing::internal::GetCapturedStdout();
  return {std::move(result), std::move(out), testing::internal::GetCapturedStderr()};
}

// Probes whether the access token is still accepted. A transport failure gives -1, which cannot be
// mistaken for the 200 or 401 the callers expect.
long domains_status(const std::string& api_url, const std::string& token) {
  zelvane_core::http::Request request;
  request.url = api_url + "/domains/cli";
  request.headers = {"Authorization: Bearer " + token};
  auto reply = zelvane_core::http::perform(request);
  return reply ? reply->status : -1;
}

// Returns void because ASSERT_TRUE needs it; a failed assertion leaves only this helper, not the
// calling test.
void log_in(const std::string& api_url) {
  const auto login = api_client_test::log_in(api_client::ApiClient(api_url));
  ASSERT_TRUE(login.result.has_value()) << login.result.error().text();
}

TEST(Logout, RevokesTheSessionAndRemovesOnlyTheSessionFiles) {
  test_support::DevServer server({"--auto-approve"});
  ClientHome home;
  log_in(server.api_url());
  // "refresh_token" is taken before "refreshToken": the real token under the
  // first key must be the one revoked.
  auto stored = nlohmann::json::parse(test_support::slurp(home.app_dir() / "credentials.json"));
  const std::string access_token = stored["access_token"];
  // Copy the real token before the next line overwrites it. If logout preferred "refreshToken",
  // the server would receive "not-the-token" and the outcome would not be revoked.
  stored["refresh_token"] = stored["refreshToken"];
  stored["refreshToken"] = "not-the-token";
  home.write_credentials(stored.dump());
  // A certificate beside the session files, to show that logout does not clear the whole folder.
  fs::create_directories(home.app_dir() / "certs" / "app.localhost");
  std::ofstream(home.app_dir() / "certs" / "app.localhost" / "cert.pem") << "cert";
  // Shows that the token works beforehand, so the 401 at the end can be put down to the revoke.
  ASSERT_EQ(domains_status(server.api_url(), access_token), 200);

  const auto run = run_logout(server.api_url());
  ASSERT_TRUE(run.result.has_value()) << run.result.error().text();
  EXPECT_EQ(run.result->kind, Kind::revoked);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(count_of(server.process().err(), "POST /api/v1/auth/cli/revoke 200"), 1u);
  EXPECT_FALSE(fs::exists(home.app_dir() / "credentials.json"));
  EXPECT_FALSE(fs::exists(home.app_dir() / "ca.pem"));
  EXPECT_TRUE(fs::exists(home.app_dir() / "certs" / "app.localhost" / "cert.pem"));
  EXPECT_EQ(domains_status(server.api_url(), access_token), 401) << "the revoked session no longer works";
}

TEST(Logout, ServiceRefusalIsReportedAndTheFilesGoAnyway) {
  struct Case {
    std::vector<std::string> server_args;
    long status;
    std::string reply;
    bool with_ca;
  };
  const Case cases[] = {
      {{}, 401, R"({"code":"INVALID_TOKEN","message":"unknown, expired or revoked refresh token"})", true},
      {{"--fail-http", "/auth/cli/revoke=500:0:boom"}, 500, "boom", true},
      {{"--fail-http", "/auth/cli/revoke=503"}, 503, "", false},
  };
  for (const auto& c : cases) {
    test_support::DevServer server(c.server_args);
    ClientHome home;
    home.write_credentials(api_client_test::recorded_for(R"({"refreshToken":"unknown-token"})", server.api_url()));
    if (c.with_ca) std::ofstream(home.app_dir() / "ca.pem") << "ca";
    const auto run = run_logout(server.api_url());
    ASSERT_TRUE(run.result.has_value()) << run.result.error().text();
    EXPECT_EQ(run.result->kind, Kind::refused) << c.status;
    EXPECT_EQ(run.result->status, c.status);
    EXPECT_EQ(run.result->reply, c.reply) << c.status;
    EXPECT_EQ(run.out + run.err, "") << c.status;
    EXPECT_FALSE(fs::exists(home.app_dir() / "credentials.json"));
    EXPECT_FALSE(fs::exists(home.app_dir() / "ca.pem"));
  }
}

TEST(Logout, LocalProblemsStopBeforeAnyChange) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // "<directory>" = credentials.json is a folder
    std::string expected;             // error text, or prefix when it ends with ": "
  };
  const Case cases[] = {
      {"not JSON", "{refresh", "Invalid credentials format: "},
      {"null refresh_token decides", R"({"refresh_token":null,"refreshToken":"r"})",
       "Missing refresh_token in credentials file"},
      {"no refresh token", R"({"access_token":"a"})", "Missing refresh_token in credentials file"},
      {"numeric refresh token", R"({"refresh_token":5})", "Missing refresh_token in credentials file"},
      {"top-level array", R"([{"refresh_token":"r"}])", "Missing refresh_token in credentials file"},
      {"unreadable", "<directory>", "Failed to read credentials: "},
      {"service unreachable", R"({"refreshToken":"r"})", "Failed to revoke CLI session: error sending request"},
  };
  for (const auto& c : cases) {
    const auto api_url = api_client_test::dead_url() + "/api/v1";
    ClientHome home;
    fs::create_directories(home.app_dir());
    std::ofstream(home.app_dir() / "ca.pem") << "ca";
    if (*c.file == "<directory>") {
      fs::create_directories(home.app_dir() / "credentials.json");
    } else {
      home.write_credentials(api_client_test::recorded_for(*c.file, api_url));
    }
    const auto run = run_logout(api_url);
    ASSERT_FALSE(run.result.has_value()) << c.name;
    const auto& text = run.result.error().text();
    EXPECT_TRUE(text.starts_with(c.expected)) << c.name << " -> " << text;
    EXPECT_TRUE(fs::exists(home.app_dir() / "credentials.json")) << c.name;
    EXPECT_TRUE(fs::exists(home.app_dir() / "ca.pem")) << c.name;
    EXPECT_EQ(run.out + run.err, "") << c.name;
  }
}

TEST(Logout, WithoutCredentialsThereIsNothingToRevoke) {
  ClientHome home;
  // The dead address doubles as a check that no request is sent: an attempt would end in an error,
  // not in no_credentials.
  const auto run = run_logout(api_client_test::dead_url() + "/api/v1");
  ASSERT_TRUE(run.result.has_value()) << run.result.error().text();
  EXPECT_EQ(run.result->kind, Kind::no_credentials);
  EXPECT_EQ(run.out + run.err, "");
}

}  // namespace
