// Renderings of the certificate module's error.
#include "mtls_utils/error.hpp"

namespace mtls_utils::error {

// Renders whichever alternative the error holds, testing kind() first because io_error() and
// text() throw std::bad_variant_access when the other one is stored.
std::string Error::display() const {
  if (kind() == Kind::Io) return "I/O error: " + io_error().text();
  return "An unexpected error occurred: " + text();
}

std::string Error::debug() const {
  if (kind() == Kind::Io) return "Io(" + io_error().debug() + ")";
  return "Other(" + zelvane_core::error::debug_quote(text()) + ")";
}

}  // namespace mtls_utils::error
