// The front end's names for the typed view of credentials.json, whose one
// reader lives in the account API module.
#pragma once

#include "api_client/stored_creds.hpp"

namespace zelvane_cli::models {

using api_client::models::LicenseData;
using api_client::models::parse_stored_creds;
using api_client::models::StoredCreds;

}  // namespace zelvane_cli::models
