// The mirror command: credentials and certificates, the tunnel, the banner.
#include "zelvane_cli/commands/mirror.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "dravik_lib/client.hpp"
#include "mtls_utils/storage.hpp"
#include "zelvane_cli/commands/live_view.hpp"
#include "zelvane_cli/commands/provision.hpp"
#include "zelvane_cli/commands/reconnect.hpp"
#include "zelvane_cli/models.hpp"
#include "zelvane_core/async.hpp"
#include "zelvane_core/async_files.hpp"
#include "zelvane_core/dirs.hpp"
#include "zelvane_core/files.hpp"

namespace zelvane_cli::commands::mirror {
using error::Error;

namespace {
namespace asio = boost::asio;
using dravik_lib::client::Client;

// A freshly issued certificate may not be accepted at once; it gets this many tries.
constexpr int k_max_attempts = 3;
constexpr auto k_retry_pause = std::chrono::seconds(3);

// Where the tunnel goes and what it serves.
struct Target {
  std::string server_host;
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  zelvane_core::domain::Domain domain;
};

// Steps 9 and 10: connect, and retry a certificate issued during this run that
// the server still refuses as expired.
asio::awaitable<dravik_lib::error::Result<Client>> connect_tunnel(const Target& target, bool provisioned,
                                                                  const dravik_lib::client::Options& options) {
  for (int attempt = 1;; ++attempt) {
    auto client = co_await Client::connect(k_local_host, target.local_port, target.server_host, target.remote_port,
                                           std::nullopt, target.domain.text(), options);
    if (client || !client.error().certificate_expired() || !provisioned || attempt >= k_max_attempts) co_return client;
    asio::steady_timer pause(co_await asio::this_coro::executor, k_retry_pause);
    co_await pause.async_wait(zelvane_core::async::use_nothrow);
  }
}

// Step 7: has a certificate issued and checks that it is on disk. Also the
// path of a certificate the server refuses while reconnecting.
asio::awaitable<std::expected<void, Error>> issue_certificate(const models::StoredCreds& creds,
                                                              const zelvane_core::domain::Domain& domain,
                                                              const std::filesystem::path& app_dir) {
  auto issued = co_await provision::provision_certificate(creds, domain, app_dir);
  if (!issued) co_return std::unexpected(std::move(issued.error()));
  if (!mtls_utils::storage::certs_exist_for_domain(domain.text())) {
    co_return std::unexpected(Error::other(
        fmt::format("Client certificate or key not found for domain '{}'; provisioning failed", domain.text())));
  }
  co_return std::expected<void, Error>{};
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(zelvane_core::async::use_nothrow);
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
                                                                  std::uint16_t local_port,
                                                                  zelvane_core::domain::Domain domain,
                                                                  std::optional<std::uint16_t> requested_port,
                                                                  Settings settings) {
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
  if (!mtls_utils::storage::certs_exist_for_domain(domain.text())) {
    auto issued = co_await issue_certificate(creds, domain, app_dir);
    if (!issued) co_return std::unexpected(std::move(issued.error()));
    provisioned = true;
  }

  const Target target{tunnel_host         ? *tunnel_host
                      : creds.tunnel_host ? *creds.tunnel_host
                                          : domain.text(),
                      local_port, requested_port.value_or(local_port), domain};
  if (settings.live_view && !settings.tunnel.stats)
    settings.tunnel.stats = std::make_shared<dravik_lib::client::Stats>();
  auto view = std::make_shared<LiveView>(settings.live_view, settings.colour, settings.tunnel.stats);
  if (view->enabled())
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, LiveView::run(view), boost::asio::detached);

  std::mt19937_64 random(std::random_device{}());
  bool ever_up = false;
  int failures = 0;
  for (;;) {
    auto client = co_await connect_tunnel(target, provisioned, settings.tunnel);
    std::string reason;
    if (client) {
      view->print(stdout, ever_up ? std::string("✨ Reconnected\n") : banner(local_port, domain.text()));
      ever_up = true;
      failures = 0;
      provisioned = false;  // a later refusal of this certificate may have it issued again
      view->up();
      auto served = co_await std::move(*client).listen();
      if (!settings.reconnect) {
        view->stop();
        if (!served) co_return std::unexpected(Error(std::move(served.error())));
        co_return std::expected<void, Error>{};
      }
      reason = served ? std::string("the server closed the connection") : served.error().display();
    } else {
      if (!settings.reconnect) co_return std::unexpected(Error(std::move(client.error())));
      const Verdict verdict = verdict_on(client.error());
      if (verdict == Verdict::give_up || (verdict == Verdict::reissue && provisioned)) {
        view->stop();
        co_return std::unexpected(Error(std::move(client.error())));
      }
      if (verdict == Verdict::reissue) {
        auto issued = co_await issue_certificate(creds, domain, app_dir);
        if (!issued) {
          view->stop();
          co_return std::unexpected(std::move(issued.error()));
        }
        provisioned = true;
        continue;
      }
      reason = client.error().display();
    }
    const auto delay = backoff_delay(failures++, random);
    view->down(std::chrono::steady_clock::now() + delay);
    view->print(stderr, down_line(reason, delay));
    co_await sleep_for(delay);
    if (settings.check_session) {
      auto session = co_await settings.check_session();
      if (!session) {
        view->stop();
        co_return std::unexpected(std::move(session.error()));
      }
    }
  }
}

}  // namespace zelvane_cli::commands::mirror
