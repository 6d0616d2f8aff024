// POST /api/v1/certificates/issue: client certificates for the bearer's own domains.
#include <nlohmann/json.hpp>

#include "devserver/account_api.hpp"
#include "devserver/http_util.hpp"

namespace devserver {
namespace {
using nlohmann::json;

constexpr std::string_view k_issue_endpoint = "/certificates/issue";

// Failures are plain text: the client shows the body to the user as it is.
HttpReply refuse(int status, std::string text) {
  auto reply = HttpReply::text(status, std::move(text));
  // HTTP requires a 401 to name the expected scheme, so the header is added here and callers need
  // not remember it.
  if (status == 401) reply.headers.emplace_back("WWW-Authenticate", "Bearer");
  return reply;
}

// The members of the issuance request that are read.
struct IssueRequest {
  // Both members are optional so that the handler can tell a missing value from an empty one.
  std::optional<std::string> csr;
  std::optional<std::string> domain;
};

// The comparison is exact, including case, so the request has to spell the domain as the config
// does.
bool owns_domain(const Account& account, const std::string& domain) {
  for (const auto& entry : account.domains) {
    if (entry.name == domain) return true;
  }
  return false;
}

}  // namespace

// The order of the checks decides which error a client sees: path, method, token, body, then
// ownership. A nullopt for a foreign path lets route go on to its own 404.
std::optional<HttpReply> handle_issuance_request(const HttpRequest& request, const ApiContext& context) {
  if (request.path() != std::string(k_api_prefix) + std::string(k_issue_endpoint)) return std::nullopt;
  if (request.method != "POST") return refuse(405, "method not allowed");
  const Account* account = bearer_account(request, context);
  if (account == nullptr) return refuse(401, "missing, unknown, expired or revoked access token");
  using zelvane_core::json_fields::Presence;
  // The members are marked optional so that a missing one does not fail the decoding; the check
  // below then gives one message for all these cases.
  static const zelvane_core::json_fields::Field<IssueRequest> fields[] = {
      {{"csr"}, Presence::optional, zelvane_core::json_fields::string_or_nothing<IssueRequest, &IssueRequest::csr>},
      {{"domain"},
       Presence::optional,
       zelvane_core::json_fields::string_or_nothing<IssueRequest, &IssueRequest::domain>},
  };
  const auto body = http_util::decode_body<IssueRequest>(request, fields);
  if (!body || !body->csr || !body->domain) {
    return refuse(400, "expected a JSON object with string members csr and domain");
  }
  const auto& domain = *body->domain;
  // This has to come before signing, because sign_client_csr gets only the request and the domain
  // and knows nothing of the account.
  if (!owns_domain(*account, domain)) return refuse(403, "domain " + domain + " is not registered to this account");
  auto certificate = context.services->ca->sign_client_csr(*body->csr, domain);
  // A failed signing is reported as a 400, with the reason in the text that the user gets to see.
  if (!certificate) return refuse(400, "cannot issue a certificate: " + certificate.error());
  // The CA certificate goes along with the issued one, so the client gets both in a single reply.
  const json reply = {{"clientCert", *certificate}, {"caCert", context.services->ca->cert_pem()}};
  return HttpReply::json(200, reply.dump());
}

}  // namespace devserver
