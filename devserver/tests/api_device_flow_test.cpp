// The device-authorisation endpoints and the approval page of a running
// devserver: reply shapes, pending / approved / denied / expired codes, and
// refused requests.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "api_fixtures.hpp"
#include "test_support/devserver.hpp"
#include "test_support/temp_home.hpp"

namespace {
using api_test::get;
using api_test::poll;
using api_test::post;
using nlohmann::json;

// Lets a test compare the whole set of field names, so an extra field in a reply fails just as a
// missing one does.
std::set<std::string> keys_of(const json& object) {
  std::set<std::string> keys;
  for (const auto& item : object.items()) keys.insert(item.key());
  return keys;
}

// Splits the URL at "/device/", which it must contain, since substr throws when the search finds
// nothing. The part before it becomes the base URL and the rest the path, as post_approval_form
// wants them. The status comes back as text, so callers compare with "200" and not 200.
std::string form_post(const std::string& url, const std::string& body) {
  const auto path = url.find("/device/");
  const auto reply = api_test::post_approval_form(url.substr(0, path), url.substr(path), body);
  return std::to_string(reply.status);
}

// Follows one code through its whole life: pending, shown on the page, approved there, exchanged
// for a session, then unknown. The order matters, because the first successful poll uses the code
// up and each later check relies on the state left by the one before.
TEST(DeviceFlow, PendingUntilApprovedOnThePageThenConsumed) {
  test_support::DevServer server;
  const auto code = api_test::start_device_flow(server.api_url());
  EXPECT_EQ(keys_of(code), (std::set<std::string>{"device_code", "user_code", "verification_uri",
                                                  "verification_uri_complete", "expires_in", "interval"}));
  const std::string user_code = code["user_code"];
  EXPECT_TRUE(std::regex_match(user_code, std::regex("[A-Z]{4}-[0-9]{4}"))) << user_code;
  EXPECT_EQ(code["verification_uri"], server.base_url() + "/device");
  EXPECT_EQ(code["verification_uri_complete"], server.base_url() + "/device?code=" + user_code);
  EXPECT_EQ(code["expires_in"], 600);
  EXPECT_EQ(code["interval"], 5);

  // Polling too early is an error reply with its own code, and it must leave the flow usable,
  // since the same device code is approved and polled again below.
  auto pending = poll(server.api_url(), code["device_code"]);
  EXPECT_EQ(pending.status, 400);
  EXPECT_EQ(pending.json()["code"], "AUTHORIZATION_PENDING");

  const auto page = get(code["verification_uri_complete"]);
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.content_type.starts_with("text/html")) << page.content_type;
  EXPECT_NE(page.body.find(user_code), std::string::npos);
  EXPECT_NE(page.body.find(R"(formaction="/device/approve">Approve</button>)"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find(R"(formaction="/device/deny">Deny</button>)"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("<select"), std::string::npos) << "one account needs no choice";

  // The page accepts the code in any case and without its dash.
  std::string typed = user_code;
  // Index 4 is the dash, as the pattern above has established: ABCD-1234 becomes ABCD1234 here and
  // abcd1234 after the loop.
  typed.erase(4, 1);
  // The inner cast keeps the argument in the range tolower accepts, as a negative char would be
  // undefined behaviour.
  for (auto& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The helper first fetches the page with this same spelling, so the page lookup meets the loose
  // form of the code as well as the approval itself.
  EXPECT_EQ(form_post(server.base_url() + "/device/approve", "user_code=" + typed + "&account=user-demo"), "200");

  const auto approved = poll(server.api_url(), code["device_code"]);
  ASSERT_EQ(approved.status, 200) << approved.body;
  const auto session = approved.json();
  EXPECT_EQ(keys_of(session),
            (std::set<std::string>{"access_token", "refreshToken", "userId", "user", "license", "expires",
                                   "ca_certificate_pem", "cert_issue_endpoint", "tunnel_host"}));
  EXPECT_EQ(session["userId"], "user-demo");
  EXPECT_EQ(session["user"], (json{{"id", "user-demo"}, {"email", "demo@zelvane.localhost"}, {"name", "Demo User"}}));
  EXPECT_EQ(session["license"]["license_type"], "Developer");
  EXPECT_EQ(session["license"]["active"], true);
  EXPECT_TRUE(session["license"]["key"].is_string());
  EXPECT_TRUE(std::regex_match(session["expires"].get<std::string>(),
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")));
  EXPECT_TRUE(session["ca_certificate_pem"].get<std::string>().starts_with("-----BEGIN CERTIFICATE-----"));
  // The client must receive the very CA that the server keeps in its data directory, byte for
  // byte, and not just some certificate.
  EXPECT_EQ(session["ca_certificate_pem"], test_support::slurp(server.data_dir() / "ca" / "ca.pem"));
  EXPECT_EQ(session["cert_issue_endpoint"], server.api_url() + "/certificates/issue");
  EXPECT_EQ(session["tunnel_host"], server.address());
  EXPECT_NE(session["access_token"], session["refreshToken"]);
  EXPECT_GE(session["access_token"].get<std::string>().size(), 40u);

  // The successful poll consumed the device code, so a repeat gets the answer for a code that does
  // not exist, not a second session.
  const auto again = poll(server.api_url(), code["device_code"]);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json()["code"], "INVALID_DEVICE_CODE");
  EXPECT_EQ(get(code["verification_uri_complete"]).status, 404) << "a consumed code is gone";
}

// Both codes get a lifetime of one second. The denial checks therefore come first, before the
// sleep that lets the other code run out.
TEST(DeviceFlow, DeniedAndExpiredCodes) {
  test_support::DevServer server({"--device-code-ttl", "1"});
  const auto denied = api_test::start_device_flow(server.api_url());
  const auto expiring = api_test::start_device_flow(server.api_url());
  EXPECT_EQ(expiring["expires_in"], 1);
  EXPECT_NE(denied["user_code"], expiring["user_code"]);

  const std::string deny_form = "user_code=" + denied["user_code"].get<std::string>();
  EXPECT_EQ(form_post(server.base_url() + "/device/deny", deny_form), "200");
  EXPECT_EQ(poll(server.api_url(), denied["device_code"]).json()["code"], "ACCESS_DENIED");
  // A decision is final: approving a code that was already denied is a conflict and does not
  // overturn the denial.
  EXPECT_EQ(form_post(server.base_url() + "/device/approve", deny_form + "&account=user-demo"), "409");

  // Sleeps 100 ms beyond the one-second lifetime, so the code is past its end when it is polled.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const auto expired = poll(server.api_url(), expiring["device_code"]);
  EXPECT_EQ(expired.status, 400);
  EXPECT_EQ(expired.json()["code"], "EXPIRED_DEVICE_CODE");
  // The page and the approval form both answer 410 for an expired code, which sets it apart from
  // the 404 for a consumed one, while the polling client gets 400 with an error code.
  EXPECT_EQ(get(expiring["verification_uri_complete"]).status, 410);
  EXPECT_EQ(form_post(server.base_url() + "/device/approve",
                      "user_code=" + expiring["user_code"].get<std::string>() + "&account=user-demo"),
            "410");
}

// The two accounts differ on purpose: the first has a plan, and the second has none and an email
// with angle brackets, so one sign-in covers the choice, the escaping and the absent licence.
TEST(DeviceFlow, SeveralAccountsAreOfferedAndTheChosenOneSignsIn) {
  const auto dir = test_support::make_temp_dir("accounts");
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before the server is started with it.
  std::ofstream(dir / "accounts.json") << R"({"accounts":[
    {"id":"u-1","email":"first@example.test","plan":"Pro"},
    {"id":"u-2","email":"<second>@example.test"}]})";
  test_support::DevServer server({"--config", (dir / "accounts.json").string()});
  const auto code = api_test::start_device_flow(server.api_url());
  const auto page = get(code["verification_uri_complete"]);
  EXPECT_NE(page.body.find(R"(<option value="u-1">first@example.test</option>)"), std::string::npos) << page.body;
  // The brackets of the email must arrive as entities, or the browser would read them as a tag.
  EXPECT_NE(page.body.find(R"(<option value="u-2">&lt;second&gt;@example.test</option>)"), std::string::npos);

  const std::string form = "user_code=" + code["user_code"].get<std::string>();
  // An unknown account is refused without deciding the code, which is why the same form with u-2
  // still succeeds on the next line.
  EXPECT_EQ(form_post(server.base_url() + "/device/approve", form + "&account=nobody"), "400");
  EXPECT_EQ(form_post(server.base_url() + "/device/approve", form + "&account=u-2"), "200");
  const auto session = poll(server.api_url(), code["device_code"]).json();
  EXPECT_EQ(session["userId"], "u-2");
  EXPECT_FALSE(session.contains("license")) << "an account without a plan has no licence record";
  std::filesystem::remove_all(dir);
}

// Runs a table of bad requests against one server while a real flow is pending, then checks that
// the flow survived them.
TEST(DeviceFlow, RefusesMalformedRequests) {
  test_support::DevServer server;
  const auto code = api_test::start_device_flow(server.api_url());
  const std::string device_code = code["device_code"];
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    long status;
    const char* error_code;  // "" when the body is not an API error object
  };
  // The first nine rows expect an API error object and the last three only a status. The third row
  // sends the live device code without a grant type, so the refusal can't be blamed on the code.
  // The approve rows go through plain post, without the form token and Origin header that
  // post_approval_form adds.
  const Case cases[] = {
      {"POST", "/api/v1/auth/device/auth", "not json", 400, "INVALID_REQUEST"},
      {"POST", "/api/v1/auth/device/auth", R"({"scope":""})", 400, "INVALID_REQUEST"},
      {"POST", "/api/v1/auth/device/token", R"({"device_code":")" + device_code + R"("})", 400,
       "UNSUPPORTED_GRANT_TYPE"},
      {"POST", "/api/v1/auth/device/token", R"({"grant_type":"urn:ietf:params:oauth:grant-type:device_code"})", 400,
       "INVALID_REQUEST"},
      {"POST", "/api/v1/auth/device/token",
       R"({"device_code":"made-up","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})", 400,
       "INVALID_DEVICE_CODE"},
      {"GET", "/api/v1/auth/device/auth", "", 405, "METHOD_NOT_ALLOWED"},
      {"POST", "/api/v1/domains/cli", "", 405, "METHOD_NOT_ALLOWED"},
      {"GET", "/api/v1/nothing-here", "", 404, "NOT_FOUND"},
      {"GET", "/", "", 404, "NOT_FOUND"},
      {"POST", "/device/approve", "account=user-demo", 400, ""},
      {"POST", "/device/approve", "user_code=ZZZZ-0000&account=user-demo", 404, ""},
      {"GET", "/device/approve", "", 405, ""},
  };
  for (const auto& c : cases) {
    const std::string url = server.base_url() + c.path;
    // The body column is used for POST rows only, as get sends none.
    const auto reply = std::string(c.method) == "GET" ? get(url) : post(url, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " " << c.body;
    if (*c.error_code != '\0') {
      // Calling value needs a JSON object and throws on anything else, hence the guard that skips
      // the rows without an error code.
      EXPECT_EQ(reply.json().value("code", ""), c.error_code) << c.path << " " << c.body;
    }
  }
  // The live code was sent in a refused token request above, and that must neither consume nor
  // decide it.
  EXPECT_EQ(poll(server.api_url(), device_code).json()["code"], "AUTHORIZATION_PENDING") << "still waiting";
  EXPECT_EQ(get(server.base_url() + "/device").status, 200) << "the page without a code asks for one";
}

}  // namespace
