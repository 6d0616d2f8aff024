// Decoding the issuance response: both spellings, strict members, decoder texts.
#include <gtest/gtest.h>

#include "mtls_utils/models.hpp"

namespace {

TEST(CertificateResponse, AcceptedBodies) {
  struct Case {
    const char* body;
    const char* client_cert;
    const char* ca_cert;
  };
  const Case cases[] = {
      {R"({"clientCert":"C\r\nX","caCert":"A"})", "C\r\nX", "A"},
      {R"({"client_cert":"C","ca_cert":"A"})", "C", "A"},
      {R"({"ca_cert":"","clientCert":"C"})", "C", ""},
      {R"({"clientCert":"C","caCert":"A","serial":7,"extra":{"caCert":1,"caCert":2}})", "C", "A"},
      {R"({"clientCert":"C","caCert":"A","note":"x","note":"y"})", "C", "A"},  // unknown repeats are ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto response = mtls_utils::parse_certificate_response(c.body);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->client_cert, c.client_cert);
    EXPECT_EQ(response->ca_cert, c.ca_cert);
  }
}

TEST(CertificateResponse, RejectedBodies) {
  struct Case {
    const char* body;
    std::vector<std::string> error_parts;
  };
  const Case cases[] = {
      {R"({"clientCert":"C"})", {"missing field `caCert`", "struct CertificateResponse"}},
      {R"({"caCert":"A"})", {"missing field `clientCert`", "struct CertificateResponse"}},
      {R"({"clientCert":"C","clientCert":"D","caCert":"A"})",
       {"duplicate field `clientCert`", "struct CertificateResponse"}},
      {R"({"clientCert":"C","caCert":"A","client_cert":"D"})",
       {"duplicate field `clientCert`", "struct CertificateResponse"}},
      {R"({"clientCert":"C","ca_cert":"A","caCert":"B"})", {"duplicate field `caCert`", "struct CertificateResponse"}},
      {R"({"clientCert":"C","caCert":null})", {"invalid type: null", "`caCert`"}},
      {R"({"clientCert":5,"caCert":"A"})", {"invalid type: integer `5`", "`clientCert`"}},
      {R"(["clientCert","caCert"])", {"invalid type: sequence", "expected struct CertificateResponse"}},
      {R"({"clientCert":"C","caCert":"A")", {"parse error"}},
      {"<html>Bad gateway</html>", {"parse error"}},
      {"", {"parse error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto response = mtls_utils::parse_certificate_response(c.body);
    ASSERT_FALSE(response);
    for (const auto& part : c.error_parts)
      EXPECT_NE(response.error().find(part), std::string::npos) << response.error();
    EXPECT_FALSE(response.error().starts_with("[json.exception")) << response.error();
  }
}

}  // namespace
