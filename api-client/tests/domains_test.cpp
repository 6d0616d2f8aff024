// The domain list against the real devserver: the account's own domains in
// order, 401 as an empty list, and every rule for the reply's form.
#include <gtest/gtest.h>

#include <fstream>

#include "api_client/auth.hpp"
#include "api_client/client.hpp"
#include "api_client/domains.hpp"
#include "client_fixtures.hpp"
#include "test_support/devserver.hpp"

namespace {
using api_client::models::Domain;
using api_client_test::ClientHome;
using api_client_test::run_sync;
namespace fs = std::filesystem;

std::expected<std::vector<Domain>, api_client::error::Error> list(const std::string& api_url) {
  // The token is not passed in: list_domains takes it from the credentials file, so a ClientHome
  // must be alive and hold one before this is called.
  return run_sync(api_client::domains::list_domains(api_client::ApiClient(api_url)));
}

std::string names(const std::vector<Domain>& domains) {
  std::string out;
  // Each entry ends with a space, including the last, so the expected strings do too; an empty
  // list gives "".
  for (const auto& d : domains) out += d.id + "/" + d.name + "/" + std::to_string(d.dravik_port) + " ";
  return out;
}

void log_in(const std::string& api_url) {
  const auto login = api_client_test::log_in(api_client::ApiClient(api_url));
  // A fatal failure here returns from this helper, not from the test that called it; the test goes
  // on to its own checks.
  ASSERT_TRUE(login.result.has_value()) << login.result.error().text();
}

TEST(ListDomains, ReturnsTheLoggedInAccountsDomainsInOrder) {
  const auto config = test_support::make_temp_dir("config") / "accounts.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the server is started with its path. The first account's domains are sorted neither by
  // id, name nor port, so any sorting would show, and the ports 65535 and 0 are the two ends of
  // the 16-bit range. The second account's domain must not appear in the result.
  std::ofstream(config) << R"({"accounts":[
    {"id":"u-1","email":"one@example.test","plan":"Pro","domains":[
      {"id":"d-z","name":"zeta.example.test","dravikPort":40003},
      {"id":"d-a","name":"alpha.example.test","dravikPort":65535},
      {"id":"d-m","name":"mid.example.test","dravikPort":0}]},
    {"id":"u-2","email":"two@example.test","domains":[{"id":"d-o","name":"other.example.test","dravikPort":1}]}]})";
  test_support::DevServer server({"--auto-approve", "--config", config.string()});
  ClientHome home;
  // The login comes first because it stores the token that the list call then sends.
  log_in(server.api_url());
  const auto domains = list(server.api_url());
  ASSERT_TRUE(domains.has_value()) << domains.error().text();
  EXPECT_EQ(names(*domains), "d-z/zeta.example.test/40003 d-a/alpha.example.test/65535 d-m/mid.example.test/0 ");
  // The parent is the temporary folder itself, so this removes the folder along with the
  // configuration in it.
  fs::remove_all(config.parent_path());
}

TEST(ListDomains, RejectedTokensGiveAnEmptyList) {
  // An expired session, and a token the service never issued.
  test_support::DevServer expired_sessions({"--auto-approve", "--token-ttl=-1"});
  ClientHome home;
  log_in(expired_sessions.api_url());
  auto domains = list(expired_sessions.api_url());
  ASSERT_TRUE(domains.has_value()) << domains.error().text();
  EXPECT_TRUE(domains->empty());
  EXPECT_NE(expired_sessions.process().err().find("GET /api/v1/domains/cli 401"), std::string::npos);

  test_support::DevServer server;
  home.write_credentials(api_client_test::recorded_for(R"({"access_token":"never-issued"})", server.api_url()));
  domains = list(server.api_url());
  ASSERT_TRUE(domains.has_value()) << domains.error().text();
  EXPECT_TRUE(domains->empty());
}

TEST(ListDomains, ReplyFormRules) {
  struct Case {
    std::string fault;     // --fail-http value for /domains/cli
    std::string expected;  // "=" + listed domains, or the error text ("..." at the end = prefix)
  };
  const Case cases[] = {
      {"200:0:{\"domains\":[]}", "="},
      {"200:0:{\"extra\":1,\"domains\":[{\"name\":\"n\",\"id\":\"i\",\"dravikPort\":8080,\"x\":null}]}", "=i/n/8080 "},
      {"401:0:{\"domains\":[{\"name\":\"n\",\"id\":\"i\",\"dravikPort\":1}]}", "="},
      {"200:0:{\"domains\":[{\"name\":\"n\",\"id\":\"i\"}]}", "Failed to parse domain list: ..."},
      {"200:0:{\"domains\":[{\"name\":\"n\",\"id\":\"i\",\"dravikPort\":65536}]}",
       "Failed to parse domain list: error decoding response body: `domains.0.dravikPort`: "
       "invalid value: integer `65536`, expected u16"},
      {"200:0:{\"domains\":[{\"name\":\"n\",\"id\":\"i\",\"dravikPort\":-1}]}", "Failed to parse domain list: ..."},
      {"200:0:{\"domains\":[{\"name\":\"n\",\"id\":\"i\",\"dravikPort\":\"80\"}]}", "Failed to parse domain list: ..."},
      {"200:0:{\"domains\":[{\"name\":\"n\",\"id\":7,\"dravikPort\":80}]}", "Failed to parse domain list: ..."},
      {"200:0:{\"domains\":{}}", "Failed to parse domain list: ..."},
      {"200:0:{}", "Failed to parse domain list: ..."},
      {"200:0:not json", "Failed to parse domain list: ..."},
      {"404:0:nope", "Failed to list domains (status 404 Not Found): nope"},
      {"500", "Failed to list domains (status 500 Internal Server Error): "},
      {"403:0:{\"code\":\"FORBIDDEN\"}", R"(Failed to list domains (status 403 Forbidden): {"code":"FORBIDDEN"})"},
  };
  ClientHome home;
  for (const auto& c : cases) {
    test_support::DevServer server({"--fail-http", "/domains/cli=" + c.fault});
    home.write_credentials(api_client_test::recorded_for(R"({"access_token":"t"})", server.api_url()));
    const auto domains = list(server.api_url());
    if (c.expected.starts_with('=')) {
      ASSERT_TRUE(domains.has_value()) << c.fault << " -> " << domains.error().text();
      EXPECT_EQ(names(*domains), c.expected.substr(1)) << c.fault;
    } else if (c.expected.ends_with("...")) {
      ASSERT_FALSE(domains.has_value()) << c.fault;
      const auto prefix = c.expected.substr(0, c.expected.size() - 3);
      EXPECT_TRUE(domains.error().text().starts_with(prefix + "error decoding response body: "))
          << domains.error().text();
    } else {
      ASSERT_FALSE(domains.has_value()) << c.fault;
      EXPECT_EQ(domains.error().text(), c.expected);
    }
  }
}

TEST(ListDomains, TokenAndTransportFailures) {
  struct Case {
    std::optional<std::string> file;
    std::string expected;  // exact, or a prefix when it ends with ": "
  };
  const Case cases[] = {
      {std::nullopt, "Not logged in: no credentials found"},
      {R"({"accessToken":"t"})", "Failed to fetch domains: error sending request"},
      {"[]", "Failed to parse credentials: "},
      {R"({"refresh_token":"r"})", "Failed to parse credentials: missing field `access_token`"},
      {"{", "Failed to parse credentials: "},
      {R"({"token":"t"})", "Failed to fetch domains: error sending request"},
  };
  for (const auto& c : cases) {
    ClientHome home;
    const auto api_url = api_client_test::dead_url() + "/api/v1";
    if (c.file) home.write_credentials(api_client_test::recorded_for(*c.file, api_url));
    const auto domains = list(api_url);
    ASSERT_FALSE(domains.has_value()) << c.expected;
    EXPECT_TRUE(domains.error().text().starts_with(c.expected)) << domains.error().text();
  }
}

}  // namespace
