// Sessions of a running devserver: bearer rules of the domain list, expiry,
// revocation, and state that survives a restart without keeping tokens.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "api_fixtures.hpp"
#include "devserver/account_state.hpp"
#include "test_support/devserver.hpp"
#include "test_support/temp_home.hpp"
#include "zelvane_core/http.hpp"

namespace {
using api_test::get;
using api_test::post;
using nlohmann::json;
namespace fs = std::filesystem;

// Follows a session through its life against real servers: listing domains with the access token,
// expiry, revocation with the refresh token, and restarts on the same data folder. The two status
// helpers reduce a call to its HTTP status, which is how most tests ask whether a session is still
// alive. The last two tests also call AccountState directly, for a state file that cannot be read
// as JSON and for the spelling of user codes.
long domains_status(const std::string& api_url, const std::string& token) {
  return get(api_url + "/domains/cli", token).status;
}

long revoke_status(const std::string& api_url, const std::string& refresh_token) {
  return post(api_url + "/auth/cli/revoke", json{{"refresh_token", refresh_token}}.dump()).status;
}

TEST(Sessions, DomainListNeedsALiveBearerToken) {
  test_support::DevServer server({"--auto-approve"});
  const auto session = api_test::new_session(server.api_url());
  const std::string token = session["access_token"];
  const auto listed = get(server.api_url() + "/domains/cli", token);
  ASSERT_EQ(listed.status, 200);
  // Compares the whole document, so an added field or a second domain fails too.
  EXPECT_EQ(listed.json(), json::parse(R"({"domains":[{"id":"dom-app","name":"app.localhost","dravikPort":40001}]})"));

  struct Case {
    const char* name;
    std::vector<std::string> headers;
    long status;
  };
  // The rows with a wrong scheme or a refresh token use real tokens, so a server that looked only
  // for a known token somewhere in the header would fail them.
  const Case cases[] = {
      {"no header", {}, 401},
      {"empty bearer", {"Authorization: Bearer "}, 401},
      {"other scheme", {"Authorization: Basic " + token}, 401},
      {"unknown token", {"Authorization: Bearer x" + token}, 401},
      {"refresh token", {"Authorization: Bearer " + session["refreshToken"].get<std::string>()}, 401},
      {"scheme in any case", {"Authorization: bEaReR " + token}, 200},
  };
  for (const auto& c : cases) {
    // Built by hand because get() takes only a token, and these cases need control over the whole
    // header.
    zelvane_core::http::Request request;
    request.url = server.api_url() + "/domains/cli";
    request.headers = c.headers;
    const auto reply = zelvane_core::http::perform(request);
    ASSERT_TRUE(reply.has_value()) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(reply->header("www-authenticate"), "Bearer") << c.name;
    }
  }
}

TEST(Sessions, ExpiredSessionsAreRefused) {
  // A negative lifetime puts the expiry a minute before the issue, so the session is dead from the
  // start and the test need not wait.
  test_support::DevServer server({"--auto-approve", "--token-ttl=-60"});
  const auto session = api_test::new_session(server.api_url());
  EXPECT_EQ(domains_status(server.api_url(), session["access_token"]), 401);
  EXPECT_EQ(revoke_status(server.api_url(), session["refreshToken"]), 401);
}

TEST(Sessions, SurviveRestartsUntilRevokedAndAreStoredOnlyAsDigests) {
  const auto data = test_support::make_temp_dir("sessions");
  const std::string address = test_support::free_loopback_address();
  json session;
  {
    // The inner scope ends this server before its state file is read and before the next one takes
    // over the same address and folder.
    api_test::Server first(data, {"--auto-approve"}, address);
    session = api_test::new_session(first.api_url());
  }
  const std::string access = session["access_token"];
  const std::string refresh = session["refreshToken"];
  const std::string state = test_support::slurp(data / "sessions.json");
  EXPECT_EQ(state.find(access), std::string::npos);
  EXPECT_EQ(state.find(refresh), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((data / "sessions.json").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    api_test::Server second(data, {}, address);
    EXPECT_EQ(domains_status(second.api_url(), access), 200) << "the session outlived the restart";
    // The order matters: the 200 on the next line also shows that this refused attempt left the
    // session in place.
    EXPECT_EQ(revoke_status(second.api_url(), access), 401) << "only the refresh token revokes";
    EXPECT_EQ(revoke_status(second.api_url(), refresh), 200);
    EXPECT_EQ(domains_status(second.api_url(), access), 401);
    EXPECT_EQ(revoke_status(second.api_url(), refresh), 401) << "a revoked session is gone";
    // A body without refresh_token is a malformed request, 400, unlike a well-formed one with an
    // unknown token, 401.
    EXPECT_EQ(post(second.api_url() + "/auth/cli/revoke", R"({"token":"x"})").status, 400);
  }
  {
    api_test::Server third(data, {}, address);
    EXPECT_EQ(domains_status(third.api_url(), access), 401) << "the revocation outlived the restart";
  }
  fs::remove_all(data);
}

TEST(Sessions, BrokenStateFileStopsTheStart) {
  const auto data = test_support::make_temp_dir("sessions");
  std::ofstream(data / "sessions.json") << "{ not json";
  devserver::AccountState::Settings settings;
  settings.state_file = data / "sessions.json";
  auto opened = devserver::AccountState::open(settings);
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().find("sessions.json"), std::string::npos) << opened.error();

  const auto address = test_support::free_loopback_address();
  // The same broken folder given to the real program: it must exit by itself with code 1 and name
  // the file on stderr.
  const auto run = test_support::run({test_support::devserver_bin().string(), "--data-dir", data.string(),
                                      "--http-address", address, "--tunnel-address", address});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("sessions.json"), std::string::npos) << run.err;
  fs::remove_all(data);
}

TEST(Sessions, UserCodesAreMatchedInAnyCaseWithOrWithoutTheDash) {
  // Spaces and dashes are dropped and letters raised, then eight characters get a dash in the
  // middle: " WXYZ 1234 " becomes WXYZ-1234. WXY-1234 leaves only seven, so it stays WXY1234
  // without one.
  const std::pair<const char*, const char*> cases[] = {
      {"WXYZ-1234", "WXYZ-1234"},   {"wxyz-1234", "WXYZ-1234"}, {"wxyz1234", "WXYZ-1234"},
      {" WXYZ 1234 ", "WXYZ-1234"}, {"WXY-1234", "WXY1234"},
  };
  for (const auto& [typed, stored] : cases) {
    EXPECT_EQ(devserver::AccountState::normalise_user_code(typed), stored) << typed;
  }
}

}  // namespace
