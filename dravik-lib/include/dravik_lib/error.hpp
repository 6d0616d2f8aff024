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
  local,         // certificate files, CA, TLS configuration, server name: nothing on the network
  network,       // TCP connect, a read or write on the connection, keepalive giving up
  timeout,       // a deadline passed (connect, handshake, reply)
  tls,           // the TLS layer failed; tls_alert() holds the alert the server sent, if one
  server_error,  // the server answered the Hello with an Error message
  protocol,      // the server said something the protocol does not allow there
};

class Error {
 public:
  Error(zelvane_core::error::Error core)
      : core_(std::move(core)), cause_(cause_of(core_)) {}  // NOLINT: converts implicitly
  Error(zelvane_core::error::Error core, Cause cause, std::optional<int> tls_alert = std::nullopt)
      : core_(std::move(core)), cause_(cause), tls_alert_(tls_alert) {}

  // A failure of a read or write on a TLS or TCP stream: the text is the
  // stream error's ("received fatal alert: CertificateExpired", "Connection
  // reset by peer (os error 104)"), preceded by `prefix`; a TLS alert is kept.
  static Error from_stream(const boost::system::error_code& ec, const std::string& prefix = "");

  const zelvane_core::error::Error& core() const { return core_; }
  Cause cause() const { return cause_; }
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
  static Cause cause_of(const zelvane_core::error::Error& core);

  zelvane_core::error::Error core_;
  Cause cause_;
  std::optional<int> tls_alert_;
};

// The result of every fallible tunnel operation.
template <class T>
using Result = std::expected<T, Error>;

}  // namespace dravik_lib::error
