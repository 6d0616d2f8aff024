// Reading a domain's certificate chain and private key back as DER for TLS.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "mtls_utils/error.hpp"
#include "mtls_utils/pem.hpp"

namespace mtls_utils::load {

// Every "CERTIFICATE" block of the domain's cert.pem, as DER, in file order
// (other labels are skipped; no block gives an empty list).
std::expected<std::vector<pem::Der>, error::Error> load_cert_for_domain(std::string_view domain);

// The PKCS#8 DER of the first "PRIVATE KEY" block of the domain's private.key.
// Other labels (PKCS#1 "RSA PRIVATE KEY", SEC1 "EC PRIVATE KEY", ...) do not count.
std::expected<pem::Der, error::Error> load_private_key_for_domain(std::string_view domain);

}  // namespace mtls_utils::load

namespace mtls_utils {
using load::load_cert_for_domain;
using load::load_private_key_for_domain;
}  // namespace mtls_utils
