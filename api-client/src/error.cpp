// Structural rendering of the API client's error.
#include "api_client/error.hpp"

#include "zelvane_core/error.hpp"

namespace api_client::error {

std::string Error::debug() const {
  return "Other(" + zelvane_core::error::debug_quote(text_) + ")";
}

}  // namespace api_client::error
