// Error codes for TLS failures, with texts that name what went wrong: a fatal
// alert from the peer by its name ("received fatal alert: CertificateExpired"),
// a rejected peer certificate by the verifier's reason, anything else by the
// TLS library's own reason text.
#pragma once

#include <openssl/ssl.h>

#include <boost/system/error_code.hpp>
#include <optional>
#include <string>

namespace dravik_lib::shared {

// The category of every TLS error this module reports.
const boost::system::error_category& tls_category();

// The alert's name in upper camel case ("CertificateExpired"), or "Unknown(N)".
std::string alert_name(int alert);

// An error for a fatal alert received from the peer.
boost::system::error_code alert_error(int alert);
// The alert number of an alert_error; nothing for every other error.
std::optional<int> alert_of(const boost::system::error_code& ec);
// An error for a peer certificate that failed verification (an X509_V_ERR_* value).
boost::system::error_code verify_error(long verify_result);
// The error of the connection closing before the handshake completed.
boost::system::error_code handshake_eof_error();
// The error of a peer that requested key updates far faster than any honest one would.
boost::system::error_code key_update_flood_error();

// Drains this thread's OpenSSL error queue into one error: a received alert
// wins, then a certificate verification failure (reason from `ssl`), then the
// first queued error. Nothing queued gives a generic TLS failure.
boost::system::error_code take_openssl_error(const SSL* ssl);

// Drains this thread's OpenSSL error queue into readable text (for
// configuration failures, which have no connection).
std::string take_openssl_error_text();

}  // namespace dravik_lib::shared
