// Placeholder until the certificate authority lands.
#include "devserver/ca.hpp"

namespace devserver {
struct Ca::Impl {
  std::string cert_pem;
};
Ca::Ca(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Ca::~Ca() = default;
std::expected<std::shared_ptr<Ca>, std::string> Ca::load_or_create(const std::filesystem::path&) {
  return std::shared_ptr<Ca>(new Ca(std::make_unique<Impl>()));
}
const std::string& Ca::cert_pem() const { return impl_->cert_pem; }
std::expected<std::string, std::string> Ca::sign_client_csr(const std::string&, const std::string&, long) const {
  return std::unexpected("not implemented");
}
std::expected<ServerIdentity, std::string> Ca::issue_server_identity(const std::vector<std::string>&) const {
  return std::unexpected("not implemented");
}
}  // namespace devserver
