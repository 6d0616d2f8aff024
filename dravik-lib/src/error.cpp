// The tunnel client's error: causes of core errors and of stream failures.
#include "dravik_lib/error.hpp"

#include "dravik_lib/shared/delimited.hpp"
#include "dravik_lib/shared/tls_errors.hpp"

namespace dravik_lib::error {

// The core error is built with other(), which cause_of() would map to Cause::local, so the cause
// is set explicitly here. Only codes of the TLS category carry an alert, which
// certificate_refused() reads later.
Error Error::from_stream(const boost::system::error_code& ec, const std::string& prefix) {
  auto core = zelvane_core::error::Error::other(prefix + shared::stream_error_text(ec));
  if (ec.category() == shared::tls_category()) return Error(std::move(core), Cause::tls, shared::alert_of(ec));
  return Error(std::move(core), Cause::network);
}

// Without a recorded alert the answer is false, so a network failure never counts as a refusal.
bool Error::certificate_refused() const {
  if (!tls_alert_) return false;
  switch (*tls_alert_) {
    case 42:   // bad_certificate
    case 43:   // unsupported_certificate
    case 44:   // certificate_revoked
    case 45:   // certificate_expired
    case 46:   // certificate_unknown
    case 48:   // unknown_ca
    case 116:  // certificate_required
      return true;
    default: return false;
  }
}

}  // namespace dravik_lib::error
