// Strict decoding of the issuance response: both members once, as strings.
#include "mtls_utils/models.hpp"

#include "zelvane_core/json_fields.hpp"

namespace mtls_utils::models {
namespace {
namespace json_fields = zelvane_core::json_fields;
using json_fields::Field;
using json_fields::into;
using json_fields::Presence;

constexpr std::string_view k_record = "CertificateResponse";

// A repeated member is refused before any member is read; then each field in turn.
constexpr json_fields::Rules k_rules{json_fields::Rules::Order::table, json_fields::Rules::Duplicates::refuse,
                                     json_fields::Rules::Unknown::skip};

std::string error_text(const json_fields::Error& error) {
  using Kind = json_fields::Error::Kind;
  const std::string in_record = " in struct " + std::string(k_record);
  switch (error.kind) {
    case Kind::missing:
    case Kind::duplicate: return error.reason + in_record;
    case Kind::wrong_type:
      if (!error.path.empty()) return error.reason + " for field `" + error.path.front() + "`" + in_record;
      break;
    default: break;
  }
  return error.text();
}

}  // namespace

std::expected<CertificateResponse, std::string> parse_certificate_response(std::string_view text) {
  static const Field<CertificateResponse> fields[] = {
      {{"clientCert", "client_cert"}, Presence::required, into<CertificateResponse, &CertificateResponse::client_cert>},
      {{"caCert", "ca_cert"}, Presence::required, into<CertificateResponse, &CertificateResponse::ca_cert>},
  };
  // Only the top level is read: deeper nesting is passed over, not refused.
  auto document = json_fields::parse(text, {json_fields::Options{}.max_depth, json_fields::TooDeep::prune});
  if (!document) return std::unexpected(document.error().text());
  auto response = json_fields::decode<CertificateResponse>(*document, k_record, fields, k_rules);
  if (!response) return std::unexpected(error_text(response.error()));
  return std::move(*response);
}

}  // namespace mtls_utils::models
