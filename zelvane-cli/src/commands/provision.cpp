// Certificate issuance for a domain that has no client certificate on disk.
#include "zelvane_cli/commands/provision.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "api_client/client.hpp"
#include "api_client/origin.hpp"
#include "mtls_utils/csr.hpp"
#include "mtls_utils/models.hpp"
#include "mtls_utils/storage.hpp"
#include "zelvane_core/async.hpp"
#include "zelvane_core/async_files.hpp"
#include "zelvane_core/async_net.hpp"
#include "zelvane_core/files.hpp"
#include "zelvane_core/http.hpp"

namespace zelvane_cli::commands::provision {
using error::Error;
namespace http = zelvane_core::http;

namespace {
// True when the first certificate of `cert_pem` is for the private key in `key_pem`.
bool certificate_matches_key(const std::string& cert_pem, const std::string& key_pem) {
  BIO* cert_bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = cert_bio != nullptr ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = key_bio != nullptr ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(key_bio);
  const bool matches = cert != nullptr && key != nullptr && X509_check_private_key(cert, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  return matches;
}
}  // namespace

std::string request_body(const std::string& csr_pem, const std::string& domain) {
  return R"({"csr":)" + nlohmann::json(csr_pem).dump() + R"(,"domain":)" + nlohmann::json(domain).dump() + "}";
}

boost::asio::awaitable<std::expected<void, Error>> provision_certificate(models::StoredCreds creds,
                                                                         zelvane_core::domain::Domain domain,
                                                                         std::filesystem::path app_dir,
                                                                         std::chrono::milliseconds pause_for) {
  // The access token goes only to an issuance endpoint of the API this session
  // was signed in to, over https or on the API's own origin.
  const std::string api_base_url = api_client::ApiClient::configured_base_url();
  if (auto mismatch = api_client::origin::origin_mismatch(creds.api_origin, api_base_url)) {
    co_return std::unexpected(Error::other(std::move(*mismatch)));
  }
  if (auto refused = api_client::origin::issuance_refusal(*creds.cert_issue_endpoint, api_base_url)) {
    co_return std::unexpected(Error::other(std::move(*refused)));
  }

  auto generated = mtls_utils::csr::generate_csr(creds.user->id, domain.text());
  if (!generated) co_return std::unexpected(Error(std::move(generated.error())));
  auto [key_pem, csr_pem] = std::move(*generated);

  // A request of its own (no user agent or Accept header of the account API
  // client), but with that client's time limit and body cap: a silent or
  // endless endpoint must not hold the mirror forever.
  http::Request request;
  request.timeout = api_client::client::k_request_timeout;
  request.max_body = api_client::client::k_max_response_body;
  request.method = "POST";
  request.url = *creds.cert_issue_endpoint;
  request.headers = {"Authorization: Bearer " + creds.access_token, "Content-Type: application/json"};
  request.body = request_body(csr_pem, domain.text());
  auto response = co_await http::send(std::move(request));
  if (!response) {
    zelvane_core::files::secure_wipe(key_pem);
    co_return std::unexpected(Error::other("Failed to request certificate: " + response.error().text));
  }
  if (response->status < 200 || response->status > 299) {
    zelvane_core::files::secure_wipe(key_pem);
    co_return std::unexpected(
        Error::other(fmt::format("Certificate request failed (status {}): {}", http::status_text(response->status),
                                 api_client::client::body_text(response->body))));
  }
  auto issued = mtls_utils::models::parse_certificate_response(response->body);
  if (!issued) {
    zelvane_core::files::secure_wipe(key_pem);
    co_return std::unexpected(
        Error::other("Invalid certificate response: " + api_client::client::decode_error_text(issued.error())));
  }
  if (!certificate_matches_key(issued->client_cert, key_pem)) {
    zelvane_core::files::secure_wipe(key_pem);
    co_return std::unexpected(
        Error::other("Invalid certificate response: the certificate does not match the private key"));
  }
  auto saved = mtls_utils::storage::save_mtls_files(domain.text(), key_pem, issued->client_cert);
  zelvane_core::files::secure_wipe(key_pem);
  if (!saved) co_return std::unexpected(Error(std::move(saved.error())));

  if (!issued->ca_cert.empty()) {
    // A failed refresh keeps the CA certificate that is already there.
    co_await zelvane_core::files::write_file_atomic_async(app_dir / "ca.pem", issued->ca_cert);
  }
  fmt::print("🗝️  Saved client certificate and key for '{}'\n", domain.text());
  std::fflush(stdout);

  zelvane_core::async::steady_timer pause(co_await boost::asio::this_coro::executor, pause_for);
  co_await pause.async_wait();
  co_return std::expected<void, Error>{};
}

}  // namespace zelvane_cli::commands::provision
