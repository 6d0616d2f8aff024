// Device-authorisation login against the real devserver (and, where the
// server must break mid-flow, a scripted server): the device code handed back,
// the poll loop's timing rules, the stored files and every failure.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "api_client/auth.hpp"
#include "api_client/client.hpp"
#include "api_client/credentials.hpp"
#include "client_fixtures.hpp"
#include "test_support/devserver.hpp"
#include "zelvane_core/http.hpp"

namespace {
using api_client_test::ClientHome;
using api_client_test::count_of;
using api_client_test::run_sync;
namespace fs = std::filesystem;

using api_client::auth::DeviceAuthResponse;

// One login through both steps, and what it printed (nothing: the login
// command prints, not the account module).
struct LoginRun : api_client_test::Login {
  std::string out;
};

LoginRun run_login(const std::string& api_url, const std::function<void(const DeviceAuthResponse&)>& between = {}) {
  const api_client::ApiClient client(api_url);
  // The capture spans both login steps and the callback between them. GoogleTest allows one stdout
  // capture at a time, so a callback must not start another or call run_login itself.
  testing::internal::CaptureStdout();
  // The first initializer fills the inherited Login part, the second the captured text, which is
  // known only once the login has returned.
  LoginRun run{api_client_test::log_in(client, between), {}};
  run.out = testing::internal::GetCapturedStdout();
  return run;
}

std::string error_text(const LoginRun& run) {
  // Reading error() on a result that holds a value is undefined, so success gets a text of its own
  // and the helper can be used in messages for either outcome.
  return run.result ? "(success)" : run.result.error().text();
}

// Used with regex_match, which must cover the whole string: "ABCD-1234" fits, and a code with text
// before or after it does not.
const std::regex k_user_code("[A-Z]{4}-[0-9]{4}");

TEST(Login, ApprovedLoginHandsBackTheCodeAndStoresTheSession) {
  test_support::DevServer server({"--auto-approve"});
  ClientHome home;

  const auto run = run_login(server.api_url());
  ASSERT_TRUE(run.result.has_value()) << error_text(run);
  EXPECT_EQ(run.out, "") << "the login command prints, not the account module";
  const std::string user_code = run.device->user_code;
  EXPECT_TRUE(std::regex_match(user_code, k_user_code)) << user_code;
  // The web pages hang off the server's base URL, not off the API URL with its path.
  EXPECT_EQ(run.device->verification_uri, server.base_url() + "/device");
  EXPECT_EQ(run.device->verification_uri_complete, server.base_url() + "/device?code=" + user_code);

  const auto credentials_path = home.app_dir() / "credentials.json";
  const std::string stored = test_support::slurp(credentials_path);
  const auto session = nlohmann::json::parse(stored);
  // Formatting the parsed file again must give the same bytes, which proves the layout and key
  // order without spelling out the session.
  EXPECT_EQ(stored, api_client::credentials::stored_form(session));
  EXPECT_EQ(session["user"]["email"], "demo@zelvane.localhost");
  EXPECT_EQ(session["license"]["license_type"], "Developer");
  EXPECT_EQ(session["tunnel_host"], server.address());
  EXPECT_EQ(session["cert_issue_endpoint"], server.api_url() + "/certificates/issue");
  EXPECT_FALSE(session["access_token"].get<std::string>().empty());
  // ca.pem holds the decoded string, with real line breaks where the JSON has \n escapes.
  EXPECT_EQ(test_support::slurp(home.app_dir() / "ca.pem"), session["ca_certificate_pem"].get<std::string>());
  struct stat st {};
  ASSERT_EQ(::stat(credentials_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const api_client::ApiClient client(server.api_url());
  // The session just written must pass the client's own check, so its "expires" has to be in a
  // form that validate_session reads and lie in the future.
  EXPECT_TRUE(run_sync(client.validate_session()).has_value());
}

TEST(Login, StoresTheTokenReplyExactlyInStoredForm) {
  struct Case {
    const char* name;
    std::string reply;
    std::string credentials;
    std::string ca;  // expected ca.pem; the old one stays unless the reply carries a string
  };
  const std::string old_ca = "OLD CA";
  const Case cases[] = {
      {"object",
       R"({"user":{"name":"Zoë","id":"u-1","email":"z@example.test"},"refreshToken":"r","access_token":"a",)"
       R"("expires":"2030-01-01T00:00:00+02:00","license":null,"extra":{"b":[],"a":{}},"n":1.5,)"
       R"("ca_certificate_pem":"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"})",
       R"({
  "access_token": "a",
  "api_origin": "{origin}",
  "ca_certificate_pem": "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
  "expires": "2030-01-01T00:00:00+02:00",
  "extra": {
    "a": {},
    "b": []
  },
  "license": null,
  "n": 1.5,
  "refreshToken": "r",
  "user": {
    "email": "z@example.test",
    "id": "u-1",
    "name": "Zoë"
  }
})",
       "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"},
      {"not an object", "[1,2]", "[\n  1,\n  2\n]", old_ca},
      {"null CA", R"({"ca_certificate_pem":null,"access_token":"a"})",
       "{\n  \"access_token\": \"a\",\n  \"api_origin\": \"{origin}\",\n  \"ca_certificate_pem\": null\n}", old_ca},
      {"numeric CA", R"({"ca_certificate_pem":7})",
       "{\n  \"api_origin\": \"{origin}\",\n  \"ca_certificate_pem\": 7\n}", old_ca},
  };
  for (const auto& c : cases) {
    test_support::DevServer server({"--fail-http", "/auth/device/token=200:0:" + c.reply});
    ClientHome home;
    home.write_credentials("OLD");
    std::ofstream(home.app_dir() / "ca.pem") << old_ca;
    const auto run = run_login(server.api_url());
    ASSERT_TRUE(run.result.has_value()) << c.name << ": " << error_text(run);
    // An object reply is stored with the origin of the API that issued it
    // ("scheme://host:port"); any other JSON value is stored unchanged.
    std::string expected = c.credentials;
    if (const auto at = expected.find("{origin}"); at != std::string::npos) {
      expected.replace(at, 8, server.base_url());
    }
    EXPECT_EQ(test_support::slurp(home.app_dir() / "credentials.json"), expected) << c.name;
    EXPECT_EQ(test_support::slurp(home.app_dir() / "ca.pem"), c.ca) << c.name;
  }
}

TEST(Login, ServiceFailuresEndTheLoginWithTheirMessage) {
  struct Case {
    std::string fault;     // --fail-http value
    std::string expected;  // exact message, or a prefix when it ends with ": "
    bool code_shown;       // whether the device code came back before the failure
  };
  // This and the next three replies each break a single field of an otherwise usable one: the
  // complete URI is missing, the lifetime is negative, the interval is fractional, the lifetime is
  // a string. A failure can therefore be traced to that field.
  const std::string no_complete =
      R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":5,"interval":1})";
  const std::string negative =
      R"({"device_code":"d","user_code":"u","verification_uri":"v","verification_uri_complete":"w","expires_in":-1,"interval":1})";
  const std::string fractional =
      R"({"device_code":"d","user_code":"u","verification_uri":"v","verification_uri_complete":"w","expires_in":5,"interval":1.5})";
  const std::string text_number =
      R"({"device_code":"d","user_code":"u","verification_uri":"v","verification_uri_complete":"w","expires_in":"5","interval":1})";
  // The error code in a 400 reply counts only as the "code" of a JSON object. EXPIRED_DEVICE_CODE
  // has its own message; another code, an empty body, text that is not JSON and an array holding
  // the pending code all end the login with the plain status. The service's body, such as "nothing
  // here", is left out of the message, and a status without a known name is reported as <unknown
  // status code>.
  const Case cases[] = {
      {"/auth/device/auth=500", "Device auth initiation failed (status 500 Internal Server Error)", false},
      {"/auth/device/auth=404:0:nothing here", "Device auth initiation failed (status 404 Not Found)", false},
      {"/auth/device/auth=200:0:" + no_complete, "Invalid device auth response: ", false},
      {"/auth/device/auth=200:0:" + negative, "Invalid device auth response: ", false},
      {"/auth/device/auth=200:0:" + fractional, "Invalid device auth response: ", false},
      {"/auth/device/auth=200:0:" + text_number, "Invalid device auth response: ", false},
      {"/auth/device/auth=200:0:not json", "Invalid device auth response: ", false},
      {"/auth/device/auth=200:0:[]", "Invalid device auth response: ", false},
      {"/auth/device/token=400:0:{\"code\":\"SLOW_DOWN\"}", "Polling failed: status 400 Bad Request", true},
      {"/auth/device/token=400", "Polling failed: status 400 Bad Request", true},
      {"/auth/device/token=400:0:not json", "Polling failed: status 400 Bad Request", true},
      {"/auth/device/token=400:0:[\"AUTHORIZATION_PENDING\"]", "Polling failed: status 400 Bad Request", true},
      {"/auth/device/token=401", "Polling failed: status 401 Unauthorized", true},
      {"/auth/device/token=403", "Polling failed: status 403 Forbidden", true},
      {"/auth/device/token=500", "Polling failed: status 500 Internal Server Error", true},
      {"/auth/device/token=599", "Polling failed: status 599 <unknown status code>", true},
      {"/auth/device/token=400:0:{\"code\":\"EXPIRED_DEVICE_CODE\"}", "Device code expired before approval", true},
      {"/auth/device/token=200:0:not json", "Invalid token response: error decoding response body: ", true},
  };
  for (const auto& c : cases) {
    test_support::DevServer server({"--fail-http", c.fault});
    ClientHome home;
    const auto run = run_login(server.api_url());
    ASSERT_FALSE(run.result.has_value()) << c.fault;
    const std::string& text = run.result.error().text();
    // As in the table, a trailing ": " asks for a prefix, and the size check demands some detail
    // after it.
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.expected) && text.size() > c.expected.size()) << c.fault << " -> " << text;
    } else {
      EXPECT_EQ(text, c.expected) << c.fault;
    }
    // The device code is present exactly when the code request went through, so it separates the
    // failures of the first step from those of polling.
    EXPECT_EQ(run.device.has_value(), c.code_shown) << c.fault;
    EXPECT_EQ(run.out, "") << c.fault;
    EXPECT_FALSE(fs::exists(home.app_dir())) << c.fault << ": nothing is stored before approval";
  }
}

TEST(Login, TransportFailuresBeforeAndDuringPolling) {
  ClientHome home;
  // Nothing answers at this address, so the first request fails in transport and gets the text of
  // the initiation step.
  const auto unreachable = run_login(api_client_test::dead_url() + "/api/v1");
  ASSERT_FALSE(unreachable.result.has_value());
  EXPECT_TRUE(unreachable.result.error().text().starts_with("Failed to initiate device auth: error sending request"))
      << error_text(unreachable);
  EXPECT_FALSE(unreachable.device.has_value()) << "the code request itself failed";

  // The service answers the code request, then drops the poll's connection.
  api_client_test::ScriptedServer server({
      api_client_test::http_reply(200, R"({"device_code":"d","user_code":"ABCD-1234","verification_uri":"v",)"
                                       R"("verification_uri_complete":"w","expires_in":60,"interval":0})"),
      "",
  });
  // The code reply is complete and valid, so the failure moves on to the poll and gets a different
  // opening, "Polling error", instead of the one for initiation.
  const auto dropped = run_login(server.base_url() + "/api/v1");
  ASSERT_FALSE(dropped.result.has_value());
  EXPECT_TRUE(dropped.result.error().text().starts_with("Polling error: error sending request")) << error_text(dropped);
  // Both logins ran in this home, so this covers the two failures together.
  EXPECT_FALSE(fs::exists(home.app_dir()));
}

TEST(Login, PollsNoFasterThanEveryTwoSecondsAndStopsAtTheDeadline) {
  // No approval ever comes. Polls happen at once and then every
  // max(interval, 2) seconds; the first check after the deadline ends the login.
  struct Case {
    const char* interval;
    const char* ttl;
    std::size_t polls;
  };
  // The rows cover both sides of max(interval, 2): the first has an interval below the minimum,
  // which must be raised to 2, the second one above it, which must be kept.
  const Case cases[] = {
      {"0", "3", 2},  // polls at 0 s and 2 s; at 4 s the deadline has passed
      {"3", "5", 2},  // polls at 0 s and 3 s; at 6 s the deadline has passed
  };
  for (const auto& c : cases) {
    test_support::DevServer server({"--poll-interval", c.interval, "--device-code-ttl", c.ttl});
    ClientHome home;
    const auto run = run_login(server.api_url());
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error().text(), "Device code expired before approval");
    // The server logs a pending poll as a 400, so its log counts the polls. In the second row a
    // fixed pace of 2 seconds would poll at 0, 2 and 4 seconds and give 3 instead of 2.
    EXPECT_EQ(count_of(server.process().err(), "POST /api/v1/auth/device/token 400"), c.polls)
        << "interval " << c.interval << ", lifetime " << c.ttl << "\n"
        << server.process().err();
  }
}

TEST(Login, WaitsForApprovalOnTheWebPage) {
  test_support::DevServer server({"--poll-interval", "0"});
  ClientHome home;
  std::string page;
  std::thread approver;
  // The user opens the page of the code handed back and approves it there,
  // while the login polls.
  const auto run = run_login(server.api_url(), [&](const DeviceAuthResponse& device) {
    approver = std::thread([&page, url = device.verification_uri_complete, base = server.base_url()] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let a pending poll happen first
      zelvane_core::http::Request get;
      get.url = url;
      if (auto reply = zelvane_core::http::perform(get)) page = reply->body;
      // Posted as the page's form is: with its token, from the server's origin.
      const std::string token_marker = R"(name="csrf_token" value=")";
      const auto token_at = page.find(token_marker) + token_marker.size();
      zelvane_core::http::Request approve;
      approve.method = "POST";
      approve.url = base + "/device/approve";
      approve.headers = {"Content-Type: application/x-www-form-urlencoded", "Origin: " + base};
      approve.body = "user_code=" + url.substr(url.find("code=") + 5) +
                     "&account=user-demo&csrf_token=" + page.substr(token_at, page.find('"', token_at) - token_at);
      zelvane_core::http::perform(approve);
    });
  });
  if (approver.joinable()) approver.join();
  ASSERT_TRUE(run.result.has_value()) << error_text(run);
  EXPECT_NE(page.find(run.device->user_code), std::string::npos) << page;
  EXPECT_NE(page.find(">Approve</button>"), std::string::npos) << page;
  EXPECT_NE(page.find(">Deny</button>"), std::string::npos) << page;
  EXPECT_GE(count_of(server.process().err(), "POST /api/v1/auth/device/token 400"), 1u);
  EXPECT_EQ(count_of(server.process().err(), "POST /api/v1/auth/device/token 200"), 1u);
  EXPECT_TRUE(fs::exists(home.app_dir() / "credentials.json"));
}

TEST(Login, SavingFailuresNameTheStep) {
  test_support::DevServer server({"--auto-approve"});
  struct Case {
    const char* blocked;  // what is in the way
    std::string expected;
    // True only for ca.pem: the credentials are saved before the certificate, so a failure at the
    // certificate leaves a session file behind.
    bool credentials_written;
  };
  const Case cases[] = {
      {"config folder", "Failed to create config dir: ", false},
      {"credentials.json", "Failed to write credentials: ", false},
      {"ca.pem", "Failed to write CA certificate: ", true},
  };
  for (const auto& c : cases) {
    // The server is shared by the rows, but each row needs its own home, because the obstacle is
    // placed inside it.
    ClientHome home;
    const std::string blocked = c.blocked;
    if (blocked == "config folder") {
      // A folder cannot be created below a plain file, whatever the permissions, so this also
      // fails for a user who may write anywhere.
      std::ofstream(home.temp().root() / "plain-file") << "x";
      home.set_env("XDG_CONFIG_HOME", (home.temp().root() / "plain-file" / "config").string());
    } else {
      // A folder stands where the file should go, with a child in it so that it is not empty. The
      // call also creates the application folder, so the login gets past that step and fails at
      // the blocked file.
      fs::create_directories(home.app_dir() / blocked / "occupied");
    }
    const auto run = run_login(server.api_url());
    ASSERT_FALSE(run.result.has_value()) << blocked;
    EXPECT_TRUE(run.result.error().text().starts_with(c.expected) &&
                run.result.error().text().size() > c.expected.size())
        << blocked << ": " << error_text(run);
    // A check for mere existence would be wrong for the credentials.json row, where the blocking
    // folder has that very name.
    EXPECT_EQ(fs::is_regular_file(home.app_dir() / "credentials.json"), c.credentials_written) << blocked;
    EXPECT_EQ(run.out, "") << blocked;
  }
}

}  // namespace
