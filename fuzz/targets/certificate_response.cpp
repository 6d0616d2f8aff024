// Fuzzes the certificate issuance response decoder. An accepted body written
// back as JSON (under either spelling of the member names, with an unknown
// member added) decodes to the same certificates; a refused one says why.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "check.hpp"
#include "mtls_utils/models.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto response = mtls_utils::parse_certificate_response(text);
  if (!response) {
    FUZZ_CHECK(!response.error().empty());
    return 0;
  }
  const nlohmann::json camel = {{"clientCert", response->client_cert}, {"caCert", response->ca_cert}, {"x", 1}};
  const nlohmann::json snake = {{"client_cert", response->client_cert}, {"ca_cert", response->ca_cert}};
  for (const auto& body : {camel, snake}) {
    const auto again = mtls_utils::parse_certificate_response(body.dump());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->client_cert == response->client_cert && again->ca_cert == response->ca_cert);
  }
  return 0;
}
