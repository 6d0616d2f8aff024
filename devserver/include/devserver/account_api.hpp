// The account side of the HTTP server: the REST endpoints under /api/v1, the
// device approval page and the certificate issuance endpoint. Each handler
// answers the requests it owns and returns nothing for any other path.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "devserver/account_state.hpp"
#include "devserver/http_types.hpp"
#include "devserver/services.hpp"

namespace devserver {

inline constexpr std::string_view k_api_prefix = "/api/v1";

// What the account handlers share; built once the HTTP port is known.
struct ApiContext {
  const Services* services = nullptr;
  std::shared_ptr<AccountState> accounts;
  std::string base_url;  // "http://ADDR:PORT", the root of every URL handed to clients
};

// POST /api/v1/auth/device/auth, /auth/device/token, /auth/cli/revoke and GET /domains/cli.
std::optional<HttpReply> handle_account_request(const HttpRequest& request, const ApiContext& context);

// GET /device (the approval page) and POST /device/approve, /device/deny.
std::optional<HttpReply> handle_approval_request(const HttpRequest& request, const ApiContext& context);

// POST /api/v1/certificates/issue: signs a CSR for a domain of the bearer's account.
std::optional<HttpReply> handle_issuance_request(const HttpRequest& request, const ApiContext& context);

// The account of the request's bearer token, when it names a live session of a configured account.
const Account* bearer_account(const HttpRequest& request, const ApiContext& context);

}  // namespace devserver
