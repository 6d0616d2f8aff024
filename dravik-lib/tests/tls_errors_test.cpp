// Texts of TLS failures: alert names as the mirror command's retry rule and
// users read them, verification failures, and library reasons.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "dravik_lib/shared/tls_errors.hpp"

using namespace dravik_lib::shared;

TEST(TlsErrors, AlertsAreNamedInUpperCamelCase) {
  const struct {
    int alert;
    const char* text;
  } cases[] = {
      {0, "received fatal alert: CloseNotify"},           {40, "received fatal alert: HandshakeFailure"},
      {42, "received fatal alert: BadCertificate"},       {45, "received fatal alert: CertificateExpired"},
      {46, "received fatal alert: CertificateUnknown"},   {48, "received fatal alert: UnknownCA"},
      {49, "received fatal alert: AccessDenied"},         {112, "received fatal alert: UnrecognisedName"},
      {116, "received fatal alert: CertificateRequired"}, {200, "received fatal alert: Unknown(200)"},
  };
  for (const auto& c : cases) EXPECT_EQ(alert_error(c.alert).message(), c.text);
}

TEST(TlsErrors, OpenSslQueueBecomesOneError) {
  // A received alert is reported by OpenSSL as reason 1000 + alert number.
  ERR_clear_error();
  ERR_raise(ERR_LIB_SSL, SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED);
  EXPECT_EQ(take_openssl_error(nullptr).message(), "received fatal alert: CertificateExpired");
  EXPECT_EQ(ERR_peek_error(), 0u);  // the queue is drained

  ERR_raise(ERR_LIB_SSL, SSL_R_UNEXPECTED_EOF_WHILE_READING);
  EXPECT_EQ(take_openssl_error(nullptr).message(), "unexpected eof while reading");

  EXPECT_EQ(verify_error(X509_V_ERR_HOSTNAME_MISMATCH).message(), "invalid peer certificate: hostname mismatch");
  EXPECT_EQ(take_openssl_error(nullptr).message(), "TLS failure");
}
