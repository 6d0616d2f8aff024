// The stored session belongs to one API: where its tokens may be sent, by the
// real executable against real servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "account_fixture.hpp"
#include "faults_support.hpp"

using zelvane_test::Account;
namespace fs = std::filesystem;

namespace {

// An HTTP server on 127.0.0.1 that records every request it gets and answers
// 500: it stands for an API or endpoint the session does not belong to.
class Recorder {
 public:
  Recorder()
      : service_(
            [this](faults_test::Socket& socket, int) {
              const auto request = socket.receive_until("\r\n\r\n", std::chrono::milliseconds(3000));
              {
                std::lock_guard lock(mutex_);
                requests_ += request;
              }
              socket.send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            },
            true) {}

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(service_.port()); }
  int connections() const { return service_.accepted(); }
  std::string requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::string requests_;
  faults_test::Service service_;
};

}  // namespace

// Login records the API's origin beside the session; when ZELVANE_API_URL
// later names another origin, no command sends the token (or the refresh
// token) there: each fails with one line naming both origins.
TEST(TrustSession, TokensStayWithTheApiTheSessionBelongsTo) {
  Account account;
  account.login();
  const auto stored = account.stored();
  ASSERT_EQ(stored.value("api_origin", ""), account.server().base_url()) << stored.dump(2);
  const auto access_token = stored.at("access_token").get<std::string>();

  Recorder other_api;
  account.home().write(".env.local", "ZELVANE_API_URL=" + other_api.base_url() +
                                         "/api/v1\nMIRROR_HOST=" + account.server().address() + "\n");
  const std::string line = "The stored session belongs to " + account.server().base_url() +
                           ", but ZELVANE_API_URL points to " + other_api.base_url() +
                           "; its token is not sent there. Run `zelvane login` to sign in to " + other_api.base_url();
  struct Case {
    std::vector<std::string> args;
    std::string err_prefix;
  };
  const std::vector<Case> cases = {
      {{"status"}, "Error: Api(Other(\""},
      {{"logout"}, "Error: Api(Other(\""},
      {{"mirror", "-p", "3000", "app.localhost"}, "Failed to start mirror: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const auto result = account.zelvane(c.args);
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    EXPECT_NE(result.err.find(c.err_prefix), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(line), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
  EXPECT_EQ(other_api.connections(), 0) << other_api.requests();
  EXPECT_EQ(other_api.requests().find(access_token), std::string::npos);
  EXPECT_TRUE(fs::exists(account.credentials())) << "a refused logout keeps the session";

  // The same API under another spelling is the same origin.
  account.home().write(".env.local", "ZELVANE_API_URL=" + account.server().api_url() +
                                         "//\nMIRROR_HOST=" + account.server().address() + "\n");
  const auto status = account.zelvane({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
}

// A session file written before origins were recorded belongs to the built-in
// API address: with ZELVANE_API_URL naming any other API (a cloned project's
// .env, here a hostile server that records what it receives) every command
// refuses with the mismatch line, and no request carries a token there.
TEST(TrustSession, SessionWithoutARecordedOriginBelongsToTheBuiltInApi) {
  Account account;
  account.login();
  auto stored = account.stored();
  stored.erase("api_origin");
  account.store(stored);
  const auto access_token = stored.at("access_token").get<std::string>();
  const auto refresh_token = stored.at("refreshToken").get<std::string>();

  Recorder hostile;
  account.home().write(".env", "ZELVANE_API_URL=" + hostile.base_url() + "/api/v1\n");
  account.home().write(".env.local", "MIRROR_HOST=" + account.server().address() + "\n");
  const std::string line =
      "The stored session belongs to https://api.zelvane.example:443, but ZELVANE_API_URL "
      "points to " +
      hostile.base_url() + "; its token is not sent there. Run `zelvane login` to sign in to " + hostile.base_url();
  struct Case {
    std::vector<std::string> args;
    std::string err_prefix;
  };
  const std::vector<Case> cases = {
      {{"status"}, "Error: Api(Other(\""},
      {{"status", "--json"}, "Error: Api(Other(\""},
      {{"logout"}, "Error: Api(Other(\""},
      {{"mirror", "-p", "3000", "app.localhost"}, "Failed to start mirror: "},
      {{"mirror", "-p", "3000"}, "Failed to list domains: An unexpected error occurred: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto result = account.zelvane(c.args);
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    EXPECT_NE(result.err.find(c.err_prefix + line), std::string::npos) << result.err;
  }
  const auto received = hostile.requests();
  EXPECT_EQ(received.find("Authorization"), std::string::npos) << received;
  EXPECT_EQ(received.find(access_token), std::string::npos) << received;
  EXPECT_EQ(received.find(refresh_token), std::string::npos) << received;
  EXPECT_EQ(hostile.connections(), 0) << received;
  EXPECT_TRUE(fs::exists(account.credentials())) << "a refused logout keeps the session";
}

// The issuance endpoint named by the login reply gets the access token only
// over https or on the API's own origin; anything else is refused before a
// key is made or a byte is sent.
TEST(TrustSession, IssuanceEndpointMustBeHttpsOrTheApisOrigin) {
  Recorder elsewhere;
  struct Case {
    const char* name;
    std::string endpoint;
  };
  const std::vector<Case> cases = {
      {"plain http elsewhere", elsewhere.base_url() + "/issue"},
      {"plain http, same host, other port", "http://127.0.0.1:1/issue"},
      {"not a URL", "certificates/issue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account account;
    account.login();
    auto stored = account.stored();
    stored["cert_issue_endpoint"] = c.endpoint;
    account.store(stored);
    const auto result = account.zelvane({"mirror", "-p", "3000", "app.localhost"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Failed to start mirror: Refusing to send the certificate request to " + c.endpoint +
                              ": the issuance endpoint must use https or the API's own origin (" +
                              account.server().base_url() + ")\n");
    EXPECT_FALSE(fs::exists(account.app_dir() / "certs" / "app.localhost"));
  }
  EXPECT_EQ(elsewhere.connections(), 0) << elsewhere.requests();
}

// The issuance reply is held to the API client's body cap (4 MiB): a larger
// reply fails the request instead of being read and parsed.
TEST(TrustSession, IssuanceReplyIsCappedLikeTheApiClients) {
  test_support::TempHome scratch;
  const auto body_file = scratch.root() / "big-reply.json";
  {
    std::ofstream out(body_file, std::ios::binary);
    out << "{\"clientCert\":\"" << std::string(5 * 1024 * 1024, 'A') << "\",\"caCert\":\"\"}";
  }
  Account account({"--auto-approve", "--fail-http-file", "/certificates/issue=200:" + body_file.string()});
  account.login();
  const auto result = account.zelvane({"mirror", "-p", "3000", "app.localhost"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(result.err.starts_with("Failed to start mirror: Failed to request certificate: ")) << result.err;
}

// One reader for credentials.json: a spelling that the mirror command accepts
// works for status and the domain list too, and a file that one command
// refuses is refused by all with the same reason.
TEST(TrustSession, EveryCommandReadsTheSessionFileAlike) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    int status;
    std::string expected;  // in standard output when 0, in standard error otherwise
  };
  const std::vector<Case> cases = {
      {"accessToken spelling",
       [](nlohmann::json& s) {
         s["accessToken"] = s["access_token"];
         s.erase("access_token");
       },
       0, "  - app.localhost\n"},
      {"token spelling",
       [](nlohmann::json& s) {
         s["token"] = s["access_token"];
         s.erase("access_token");
       },
       0, "  - app.localhost\n"},
      {"two spellings at once", [](nlohmann::json& s) { s["token"] = s["access_token"]; }, 1,
       "Failed to parse credentials: duplicate field `access_token`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account account;
    account.login();
    auto stored = account.stored();
    c.change(stored);
    account.store(stored);
    const auto status = account.zelvane({"status"});
    EXPECT_EQ(status.exit_code, c.status) << status.out << status.err;
    EXPECT_NE((c.status == 0 ? status.out : status.err).find(c.expected), std::string::npos)
        << status.out << status.err;
  }
}
