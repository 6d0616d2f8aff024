// The tunnel client's error: a core error, displayed exactly as it, plus the
// cause as a value (what failed, and for TLS the alert the server sent) so a
// caller decides on the cause, never on the text.
#pragma once

#include <boost/system/error_code.hpp>
#include <expected>
#include <optional>
#include <string>

#include "zelvane_core/error.hpp"

namespace dravik_lib::error {

// What ended an operation, for callers that decide whether to try again.
enum class Cause {
  local,          // certificate files, CA, TLS configuration, server name: nothing on the network
  network,        // TCP connect, a read or write on the connection, keepalive giving up
  timeout,        // a deadline passed (connect, handshake, reply)
  tls,            // the TLS layer failed; tls_alert() holds the alert the server sent, if one
  server_error,   // the server answered the Hello with an Error message
  protocol,       // the server said something the protocol does not allow there (a bad frame, a cut-off frame)
  proxy_refused,  // the proxy refused the connection; http_status() holds its HTTP status, if it gave one
};

class Error {
 public:
  // The cause is always given by the code where the failure happens.
  Error(zelvane_core::error::Error core, Cause cause, std::optional<int> tls_alert = std::nullopt)
      : core_(std::move(core)), cause_(cause), tls_alert_(tls_alert) {}
  // A proxy's refusal, with the HTTP status it answered (407, 403, 502...) when it was an HTTP proxy.
  static Error proxy_refusal(zelvane_core::error::Error core, std::optional<int> http_status) {
    Error error(std::move(core), Cause::proxy_refused);
    error.http_status_ = http_status;
    return error;
  }

  // A failure of a read or write on a TLS or TCP stream: the text is the
  // stream error's ("received fatal alert: CertificateExpired", "Connection
  // reset by peer (os error 104)"), preceded by `prefix`; a TLS alert is kept.
  static Error from_stream(const boost::system::error_code& ec, const std::string& prefix = "");

  const zelvane_core::error::Error& core() const { return core_; }
  Cause cause() const { return cause_; }
  // The HTTP status of a proxy's refusal.
  std::optional<int> http_status() const { return http_status_; }
  // The proxy refused for want of (valid) credentials or by its policy (407,
  // 403, and 401, which some proxies send for a wrong password): trying again
  // with the same settings cannot help.
  bool proxy_denied() const {
    return cause_ == Cause::proxy_refused && (http_status_ == 407 || http_status_ == 403 || http_status_ == 401);
  }
  // The TLS alert number the server sent (45 is certificate_expired).
  std::optional<int> tls_alert() const { return tls_alert_; }
  // The server refused the client certificate as expired (alert 45).
  bool certificate_expired() const { return tls_alert_ == 45; }
  // The server refused the client certificate (bad, unsupported, revoked,
  // expired, unknown, unknown CA, or missing).
  bool certificate_refused() const;

  std::string display() const { return core_.display(); }
  std::string debug() const { return core_.debug(); }

 private:
  zelvane_core::error::Error core_;
  Cause cause_;
  std::optional<int> tls_alert_;
  std::optional<int> http_status_;
};

// The result of every fallible tunnel operation.
template <class T>
using Result = std::expected<T, Error>;

}  // namespace dravik_lib::error
