// POST /api/v1/certificates/issue: client certificates for the bearer's own domains.
#include <nlohmann/json.hpp>

#include "devserver/account_api.hpp"

namespace devserver {
namespace {
using nlohmann::json;

constexpr std::string_view k_issue_endpoint = "/certificates/issue";

// Failures are plain text: the client shows the body to the user as it is.
HttpReply refuse(int status, std::string text) {
  auto reply = HttpReply::text(status, std::move(text));
  if (status == 401) reply.headers.emplace_back("WWW-Authenticate", "Bearer");
  return reply;
}

bool owns_domain(const Account& account, const std::string& domain) {
  for (const auto& entry : account.domains) {
    if (entry.name == domain) return true;
  }
  return false;
}

}  // namespace

std::optional<HttpReply> handle_issuance_request(const HttpRequest& request, const ApiContext& context) {
  if (request.path() != std::string(k_api_prefix) + std::string(k_issue_endpoint)) return std::nullopt;
  if (request.method != "POST") return refuse(405, "method not allowed");
  const Account* account = bearer_account(request, context);
  if (account == nullptr) return refuse(401, "missing, unknown, expired or revoked access token");
  const json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("csr") || !body["csr"].is_string() ||
      !body.contains("domain") || !body["domain"].is_string()) {
    return refuse(400, "expected a JSON object with string members csr and domain");
  }
  const auto domain = body["domain"].get<std::string>();
  if (!owns_domain(*account, domain)) return refuse(403, "domain " + domain + " is not registered to this account");
  auto certificate = context.services->ca->sign_client_csr(body["csr"].get<std::string>(), domain);
  if (!certificate) return refuse(400, "cannot issue a certificate: " + certificate.error());
  const json reply = {{"clientCert", *certificate}, {"caCert", context.services->ca->cert_pem()}};
  return HttpReply::json(200, reply.dump());
}

}  // namespace devserver
