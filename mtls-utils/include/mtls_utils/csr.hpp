// A fresh RSA key and a PKCS#10 signing request for one domain's client certificate.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "mtls_utils/error.hpp"

namespace mtls_utils::csr {

// RSA-2048 (e = 65537) key as PKCS#8 PEM (LF line endings) and a CSR as PEM
// (CRLF line endings) with subject CN = `common_name` (UTF8String), and the
// extensions keyUsage (critical: digitalSignature, keyEncipherment),
// subjectAltName dNSName = `domain`, extKeyUsage clientAuth; signed with SHA-256.
// Returns (key PEM, CSR PEM). A non-ASCII domain fails before any key is made.
std::expected<std::pair<std::string, std::string>, error::Error> generate_csr(std::string_view common_name,
                                                                              std::string_view domain);

}  // namespace mtls_utils::csr

namespace mtls_utils {
using csr::generate_csr;
}  // namespace mtls_utils
