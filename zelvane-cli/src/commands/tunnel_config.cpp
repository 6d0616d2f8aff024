// The tunnel client's configuration, read from the application folder.
#include "zelvane_cli/commands/tunnel_config.hpp"

#include <openssl/crypto.h>

#include "mtls_utils/load.hpp"
#include "mtls_utils/storage.hpp"
#include "zelvane_core/env.hpp"
#include "zelvane_core/files.hpp"

namespace zelvane_cli::commands::tunnel {
namespace {
using zelvane_core::error::Error;
using Cause = dravik_lib::error::Cause;

std::unexpected<dravik_lib::error::Error> local_failure(std::string text) {
  return std::unexpected(dravik_lib::error::Error(Error::other(std::move(text)), Cause::local));
}
}  // namespace

dravik_lib::proxy::Lookup inherited_environment() {
  return [](const std::string& name) { return zelvane_core::env::inherited(name); };
}

dravik_lib::error::Result<dravik_lib::client::Identity> load_identity(const zelvane_core::domain::Domain& domain,
                                                                      std::string& trust_pem) {
  auto chain = mtls_utils::load_cert_for_domain(domain.text());
  if (!chain) return local_failure("load_cert_for_domain error: " + chain.error().display());
  auto key = mtls_utils::load_private_key_for_domain(domain.text());
  if (!key) return local_failure("load_private_key_for_domain error: " + key.error().display());
  dravik_lib::client::Identity identity{std::move(*chain), std::move(*key)};
  auto wipe = [&identity] { OPENSSL_cleanse(identity.key.data(), identity.key.size()); };
  auto ca_path = mtls_utils::get_ca_cert_path();
  if (!ca_path) {
    wipe();
    return local_failure("get_ca_cert_path error: " + ca_path.error().display());
  }
  auto ca_text = zelvane_core::files::read_file(*ca_path);
  if (!ca_text) {
    wipe();
    return local_failure("error reading CA certificate: " + ca_text.error().text());
  }
  trust_pem = std::move(*ca_text);
  return identity;
}

dravik_lib::error::Result<dravik_lib::client::TunnelConfig> build_tunnel_config(
    const TunnelTarget& target, const ProxySetting& proxy, dravik_lib::client::Options options,
    std::shared_ptr<dravik_lib::client::ForwardedConnections> forwarded) {
  std::string trust_pem;
  auto identity = load_identity(target.domain, trust_pem);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (!options.dial) {
    const dravik_lib::proxy::Lookup none = [](const std::string&) { return std::optional<std::string>(); };
    auto dial =
        dravik_lib::proxy::dialer_for(proxy.flag, target.server_host, proxy.environment ? proxy.environment : none);
    if (!dial) {
      OPENSSL_cleanse(identity->key.data(), identity->key.size());
      return std::unexpected(std::move(dial.error()));
    }
    options.dial = std::move(*dial);
  }
  return dravik_lib::client::TunnelConfig{.identity = std::move(*identity),
                                          .trust_pem = std::move(trust_pem),
                                          .server_host = target.server_host,
                                          .domain = target.domain,
                                          .requested_port = target.requested_port,
                                          .local = target.local,
                                          .secret = std::nullopt,
                                          .options = std::move(options),
                                          .forwarded = std::move(forwarded)};
}

}  // namespace zelvane_cli::commands::tunnel
