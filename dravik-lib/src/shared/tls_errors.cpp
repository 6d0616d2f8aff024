// TLS error texts: alert names, verification failures, library reasons.
#include "dravik_lib/shared/tls_errors.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <utility>

#include "zelvane_core/openssl.hpp"

namespace dravik_lib::shared {
namespace {

// Values of tls_category: generic failures, then alerts, then verification results.
constexpr int k_generic_failure = 1;
constexpr int k_handshake_eof = 2;
constexpr int k_key_update_flood = 3;
// One int carries every kind of failure, so the ranges must not overlap: alert 48 becomes 0x10030,
// while verification result 10 becomes 0x2000a. Keep the bases in ascending order, because
// message() tests the largest first and alert_of() treats everything from here up to k_verify_base
// as an alert.
constexpr int k_alert_base = 0x10000;      // + the alert number
constexpr int k_verify_base = 0x20000;     // + the X509_V_ERR_* value
constexpr int k_library_base = 0x1000000;  // + (OpenSSL library << 16) + reason

// The TLS alert registry, by number.
constexpr std::pair<int, const char*> k_alert_names[] = {
    {0, "CloseNotify"},
    {10, "UnexpectedMessage"},
    {20, "BadRecordMac"},
    {21, "DecryptionFailed"},
    {22, "RecordOverflow"},
    {30, "DecompressionFailure"},
    {40, "HandshakeFailure"},
    {41, "NoCertificate"},
    {42, "BadCertificate"},
    {43, "UnsupportedCertificate"},
    {44, "CertificateRevoked"},
    {45, "CertificateExpired"},
    {46, "CertificateUnknown"},
    {47, "IllegalParameter"},
    {48, "UnknownCA"},
    {49, "AccessDenied"},
    {50, "DecodeError"},
    {51, "DecryptError"},
    {52, "TooManyCidsRequested"},
    {60, "ExportRestriction"},
    {70, "ProtocolVersion"},
    {71, "InsufficientSecurity"},
    {80, "InternalError"},
    {86, "InappropriateFallback"},
    {90, "UserCanceled"},
    {100, "NoRenegotiation"},
    {109, "MissingExtension"},
    {110, "UnsupportedExtension"},
    {111, "CertificateUnobtainable"},
    {112, "UnrecognisedName"},
    {113, "BadCertificateStatusResponse"},
    {114, "BadCertificateHashValue"},
    {115, "UnknownPSKIdentity"},
    {116, "CertificateRequired"},
    {120, "NoApplicationProtocol"},
    {121, "EncryptedClientHelloRequired"},
};

// OpenSSL's reason texts are loaded with its TLS library; make sure they are.
void load_reason_strings() {
  static const bool loaded =
      OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  (void)loaded;
}

// Boost's categories are static objects with a protected, non-virtual destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class TlsCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int value) const override {
    if (value >= k_library_base) {
      load_reason_strings();
      const int lib = (value - k_library_base) >> 16, reason = (value - k_library_base) & 0xffff;
      const char* text = ERR_reason_error_string(ERR_PACK(lib, 0, reason));
      return text != nullptr ? text : fmt::format("TLS library failure (library {}, reason {})", lib, reason);
    }
    if (value >= k_verify_base) {
      return fmt::format("invalid peer certificate: {}", X509_verify_cert_error_string(value - k_verify_base));
    }
    if (value >= k_alert_base) return "received fatal alert: " + alert_name(value - k_alert_base);
    if (value == k_handshake_eof) return "the peer closed the connection during the handshake";
    if (value == k_key_update_flood) return "the peer requested key updates at an abusive rate";
    return "TLS failure";
  }
};
#pragma GCC diagnostic pop

// Packs library and reason into one value. The masks keep the reason out of the library's bits and
// bound the sum at 0x1ffffff, which fits a positive int.
boost::system::error_code library_error(unsigned long code) {
  const int lib = ERR_GET_LIB(code) & 0xff;
  const int reason = ERR_GET_REASON(code) & 0xffff;
  return {k_library_base + (lib << 16) + reason, tls_category()};
}

}  // namespace

// Error codes refer to their category object and are compared through it, so all codes built here
// share this single instance. A function-local static is also ready whenever the first caller
// needs it.
const boost::system::error_category& tls_category() {
  static const TlsCategory category;
  return category;
}

// Scans the table in order; a number that is not listed still gives a usable text, for example 1
// gives "Unknown(1)".
std::string alert_name(int alert) {
  for (const auto& [number, name] : k_alert_names) {
    if (number == alert) return name;
  }
  return fmt::format("Unknown({})", alert);
}

// The inverse of alert_of(): 40 is stored as 0x10028 and read back as 40. The number must stay
// below 0x10000, or the value would land in the verification range.
boost::system::error_code alert_error(int alert) {
  return {k_alert_base + alert, tls_category()};
}

// The category is compared first because the same number means something else in another category.
// Handshake end of stream, verification and library failures fall outside the half-open range and
// give nullopt.
std::optional<int> alert_of(const boost::system::error_code& ec) {
  if (ec.category() != tls_category() || ec.value() < k_alert_base || ec.value() >= k_verify_base) return std::nullopt;
  return ec.value() - k_alert_base;
}

boost::system::error_code verify_error(long verify_result) {
  return {k_verify_base + static_cast<int>(verify_result), tls_category()};
}

boost::system::error_code handshake_eof_error() {
  return {k_handshake_eof, tls_category()};
}

boost::system::error_code key_update_flood_error() {
  return {k_key_update_flood, tls_category()};
}

// Empties the calling thread's OpenSSL error queue and returns the most telling entry: a received
// alert, then the verification result, then the oldest library error, and the generic failure when
// the queue was empty.
boost::system::error_code take_openssl_error(const SSL* ssl) {
  boost::system::error_code first, alert;
  bool verify_failed = false;
  // ERR_get_error removes the oldest entry and returns 0 once none is left. The loop goes on after
  // a match so that no stale entry is blamed on a later operation.
  while (const unsigned long code = ERR_get_error()) {
    const int reason = ERR_GET_REASON(code);
    // OpenSSL reports a received alert as a reason of 1000 plus its number, so reason 1048 is
    // alert 48.
    if (ERR_GET_LIB(code) == ERR_LIB_SSL && reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
      if (!alert) alert = alert_error(reason - SSL_AD_REASON_OFFSET);
    } else if (ERR_GET_LIB(code) == ERR_LIB_SSL && reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
      verify_failed = true;
    }
    if (!first) first = library_error(code);
  }
  if (alert) return alert;
  // The queue entry says only that verification failed; the reason is kept in the SSL object.
  // Without that object, or when it holds X509_V_OK, the oldest library error is returned instead.
  if (verify_failed && ssl != nullptr && SSL_get_verify_result(ssl) != X509_V_OK) {
    return verify_error(SSL_get_verify_result(ssl));
  }
  if (first) return first;
  return {k_generic_failure, tls_category()};
}

std::string take_openssl_error_text() {
  return zelvane_core::openssl::error_queue_reasons("unknown TLS library failure");
}

}  // namespace dravik_lib::shared
