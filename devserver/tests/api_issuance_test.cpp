// The certificate issuance endpoint of a running devserver: certificates only
// for the bearer's own domains, for client use, chained to the served CA.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <fstream>

#include "api_fixtures.hpp"
#include "mtls_utils/csr.hpp"
#include "test_support/devserver.hpp"
#include "test_support/temp_home.hpp"
#include "x509_checks.hpp"

namespace {
using api_test::post;
using nlohmann::json;
using x509_checks::verify;

// Runs a devserver on an accounts file with two accounts and signs in, so that the tests hold a
// session of u-1, who owns mine.example.test but not theirs.example.test. csr_for() makes a
// request for whichever domain a test names, and issue() posts a body to the endpoint the session
// reply gave, with whichever token the test picks. The tests can therefore vary domain, body and
// token separately.
class Issuance : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(config_dir_ / "accounts.json") << R"({"accounts":[
      {"id":"u-1","email":"one@example.test","domains":[{"id":"d-1","name":"mine.example.test","dravikPort":1}]},
      {"id":"u-2","email":"two@example.test","domains":[{"id":"d-2","name":"theirs.example.test","dravikPort":2}]}]})";
    server_ = std::make_unique<test_support::DevServer>(
        std::vector<std::string>{"--auto-approve", "--config", (config_dir_ / "accounts.json").string()});
    session_ = api_test::new_session(server_->api_url());
    // Every test relies on the session being u-1's; with u-2 the 200 and 403 answers would trade
    // places.
    ASSERT_EQ(session_["userId"], "u-1");
  }
  void TearDown() override {
    // The server goes first, since its accounts file lies in the folder removed next.
    server_.reset();
    std::filesystem::remove_all(config_dir_);
  }

  api_test::Reply issue(const std::string& body, const std::string& token) {
    return post(session_["cert_issue_endpoint"], body, "application/json", token);
  }
  static std::string csr_for(const std::string& domain) {
    auto generated = mtls_utils::generate_csr("u-1", domain);
    // ASSERT_TRUE returns without a value and cannot be used here, so a failure is recorded and an
    // empty CSR handed back.
    EXPECT_TRUE(generated.has_value());
    return generated ? generated->second : std::string();
  }

  std::filesystem::path config_dir_ = test_support::make_temp_dir("issuance");
  std::unique_ptr<test_support::DevServer> server_;
  json session_;
};

TEST_F(Issuance, SignsACsrForADomainOfTheBearersAccount) {
  const std::string token = session_["access_token"];
  const auto reply = issue(json{{"csr", csr_for("mine.example.test")}, {"domain", "mine.example.test"}}.dump(), token);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto body = reply.json();
  // Checked before use: turning a JSON value that is not a string into std::string throws.
  ASSERT_TRUE(body["clientCert"].is_string() && body["caCert"].is_string()) << reply.body;
  EXPECT_EQ(body["caCert"], session_["ca_certificate_pem"]);
  // The same chain is verified for two purposes; passing as a client and failing as a server shows
  // that the certificate cannot serve as a TLS server's identity.
  EXPECT_EQ(verify(body["clientCert"], body["caCert"], X509_PURPOSE_SSL_CLIENT), X509_V_OK);
  EXPECT_NE(verify(body["clientCert"], body["caCert"], X509_PURPOSE_SSL_SERVER), X509_V_OK);
}

TEST_F(Issuance, RefusesOtherDomainsBadTokensAndBadBodies) {
  const std::string token = session_["access_token"];
  const std::string mine = csr_for("mine.example.test");
  struct Case {
    const char* name;
    std::string body;
    std::string token;
    long status;
  };
  // The status tells what was wrong: 403 a domain the account does not own, 400 the body, 401 the
  // token. In the first row CSR and domain agree, so only ownership can refuse it; in the third
  // the domain is the bearer's own, so only the mismatch with the CSR can.
  const Case cases[] = {
      {"another account's domain",
       json{{"csr", csr_for("theirs.example.test")}, {"domain", "theirs.example.test"}}.dump(), token, 403},
      {"unregistered domain", json{{"csr", csr_for("nobody.example.test")}, {"domain", "nobody.example.test"}}.dump(),
       token, 403},
      {"CSR for another name", json{{"csr", csr_for("theirs.example.test")}, {"domain", "mine.example.test"}}.dump(),
       token, 400},
      {"not a CSR",
       json{{"csr", "-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n"}, {"domain", "mine.example.test"}}.dump(), token,
       400},
      {"missing domain", json{{"csr", mine}}.dump(), token, 400},
      {"not JSON", "csr=x", token, 400},
      {"unknown token", json{{"csr", mine}, {"domain", "mine.example.test"}}.dump(), "nope", 401},
      {"no token", json{{"csr", mine}, {"domain", "mine.example.test"}}.dump(), "", 401},
  };
  for (const auto& c : cases) {
    const auto reply = issue(c.body, c.token);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    EXPECT_TRUE(reply.content_type.starts_with("text/plain")) << c.name;
    EXPECT_FALSE(reply.body.empty()) << c.name << ": the client shows this text to the user";
  }
  // Sent with the valid token, so the refusal is about the method and not the bearer.
  EXPECT_EQ(api_test::get(session_["cert_issue_endpoint"], token).status, 405);
}

}  // namespace
