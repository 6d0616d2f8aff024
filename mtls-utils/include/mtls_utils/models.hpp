// The certificate issuance endpoint's success body.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace mtls_utils::models {

// An issued client certificate (chain) and the CA certificate, both PEM text.
struct CertificateResponse {
  std::string client_cert;  // "clientCert" or "client_cert"
  std::string ca_cert;      // "caCert" or "ca_cert"; may be empty
};

// Decodes a JSON object with both members as strings; unknown members are
// ignored, a missing or repeated member (under either name) rejects the body.
// The error is the decoder's message, e.g. "missing field `caCert` ...".
std::expected<CertificateResponse, std::string> parse_certificate_response(std::string_view text);

}  // namespace mtls_utils::models

namespace mtls_utils {
using models::CertificateResponse;
using models::parse_certificate_response;
}  // namespace mtls_utils
