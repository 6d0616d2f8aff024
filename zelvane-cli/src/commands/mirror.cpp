// The mirror command: credentials and certificates, the tunnel, the banner.
#include "zelvane_cli/commands/mirror.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "dravik_lib/client.hpp"
#include "mtls_utils/storage.hpp"
#include "zelvane_cli/commands/provision.hpp"
#include "zelvane_cli/models.hpp"
#include "zelvane_core/async.hpp"
#include "zelvane_core/async_files.hpp"
#include "zelvane_core/dirs.hpp"
#include "zelvane_core/files.hpp"

namespace zelvane_cli::commands::mirror {
using error::Error;

namespace {
// A freshly issued certificate may not be accepted at once; it gets this many tries.
constexpr int k_max_attempts = 3;
constexpr auto k_retry_pause = std::chrono::seconds(3);

bool should_retry(const dravik_lib::error::Error& err, bool provisioned, int attempt) {
  return err.core().kind() == zelvane_core::error::Error::Kind::Other &&
         err.core().payload_text().find("CertificateExpired") != std::string::npos && provisioned &&
         attempt < k_max_attempts;
}
}  // namespace

std::string banner(std::uint16_t local_port, const std::string& domain) {
  const std::string url = "https://" + domain;
  return fmt::format(
      "🪞  Mirroring port {} to domain {}\n"
      "\n✨ Connection established successfully ✨\n"
      "➡️  Your service is now accessible at \x1b]8;;{}\x1b\\{}\x1b]8;;\x1b\\\n"
      "🛑  Press Ctrl+C to stop mirroring\n",
      local_port, domain, url, url);
}

boost::asio::awaitable<std::expected<void, Error>> mirror_command(std::optional<std::string> tunnel_host,
                                                                  std::uint16_t local_port, std::string domain,
                                                                  std::optional<std::uint16_t> requested_port,
                                                                  std::optional<std::string> proxy) {
  const auto config = zelvane_core::dirs::config_dir();
  if (!config) co_return std::unexpected(Error::other("Could not locate config directory"));
  const auto app_dir = *config / "zelvane";
  const auto creds_path = app_dir / "credentials.json";
  auto text = co_await zelvane_core::files::read_file_async(creds_path);
  if (!text) co_return std::unexpected(Error::other("Failed to read credentials: " + text.error().text()));
  auto parsed = models::parse_stored_creds(*text);
  zelvane_core::files::secure_wipe(*text);
  if (!parsed) co_return std::unexpected(Error::other("Failed to parse credentials: " + parsed.error()));
  models::StoredCreds creds = std::move(*parsed);
  if (!creds.cert_issue_endpoint) co_return std::unexpected(Error::other("Missing cert_issue_endpoint in credentials"));
  if (!creds.user) co_return std::unexpected(Error::other("Missing user object in credentials"));
  const auto ca_path = app_dir / "ca.pem";
  struct stat ca_status {};
  if (::stat(ca_path.c_str(), &ca_status) != 0) {
    co_return std::unexpected(
        Error::other(fmt::format("Missing CA certificate at {}; please run 'zelvane login'", ca_path.string())));
  }

  bool provisioned = false;
  if (!mtls_utils::storage::certs_exist_for_domain(domain)) {
    auto issued = co_await provision::provision_certificate(creds, domain, app_dir);
    if (!issued) co_return std::unexpected(std::move(issued.error()));
    provisioned = true;
    if (!mtls_utils::storage::certs_exist_for_domain(domain)) {
      co_return std::unexpected(
          Error::other(fmt::format("Client certificate or key not found for domain '{}'; provisioning failed", domain)));
    }
  }

  const std::string server_host = tunnel_host ? *tunnel_host : creds.tunnel_host ? *creds.tunnel_host : domain;
  const std::uint16_t remote_port = requested_port.value_or(local_port);
  dravik_lib::client::Options options;
  options.proxy = std::move(proxy);
  int attempt = 1;
  for (;;) {
    auto client = co_await dravik_lib::client::Client::connect(k_local_host, local_port, server_host, remote_port,
                                                               std::nullopt, domain, options);
    if (client) {
      fmt::print("{}", banner(local_port, domain));
      std::fflush(stdout);
      auto served = co_await std::move(*client).listen();
      if (!served) co_return std::unexpected(Error(std::move(served.error())));
      co_return std::expected<void, Error>{};
    }
    if (!should_retry(client.error(), provisioned, attempt)) co_return std::unexpected(Error(std::move(client.error())));
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, k_retry_pause);
    co_await pause.async_wait(zelvane_core::async::use_nothrow);
    ++attempt;
  }
}

}  // namespace zelvane_cli::commands::mirror
