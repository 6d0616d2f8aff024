// The devserver's certificate authority: created on first start in the data
// folder, it signs client certificates for registered domains and issues the
// tunnel server's own certificate.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace devserver {

struct ServerIdentity {
  std::string cert_pem;  // leaf certificate
  std::string key_pem;   // PKCS#8 private key
};

class Ca {
 public:
  // Loads ca.pem/ca.key from `dir`, or creates them (key 0600) when missing.
  static std::expected<std::shared_ptr<Ca>, std::string> load_or_create(const std::filesystem::path& dir);
  ~Ca();

  // The CA certificate as PEM text.
  const std::string& cert_pem() const;

  // Signs a PEM CSR for `domain`: the signature must verify, the CSR's SAN must
  // name exactly `domain`, and the certificate gets clientAuth only. The
  // subject's common name is kept. Lifetime in seconds (negative = already expired).
  std::expected<std::string, std::string> sign_client_csr(const std::string& csr_pem, const std::string& domain,
                                                          long lifetime_s = 30L * 24 * 3600) const;

  // A fresh serverAuth key and certificate for the given DNS names / IP literals.
  std::expected<ServerIdentity, std::string> issue_server_identity(const std::vector<std::string>& names) const;

  struct Impl;

 private:
  explicit Ca(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace devserver
