// The mirror command: credentials, then one supervised tunnel whose events
// become the banner, the reconnect lines and the live view.
#include "zelvane_cli/commands/mirror.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "zelvane_cli/commands/live_view.hpp"
#include "zelvane_cli/commands/reconnect.hpp"
#include "zelvane_cli/commands/tunnel_supervisor.hpp"
#include "zelvane_cli/models.hpp"
#include "zelvane_cli/observe/attach.hpp"

namespace zelvane_cli::commands::mirror {
using error::Error;

namespace {

// The mirror's output: the banner the first time the tunnel is up, a line
// when it comes back, the down line with its delay, and the live view.
class MirrorOutput final : public tunnel::EventSink {
 public:
  // The view is shared with the redraw loop that mirror_command starts, so neither depends on the
  // other ending first.
  explicit MirrorOutput(std::shared_ptr<LiveView> view) : view_(std::move(view)) {}

  // The text goes out before up(), so the first banner appears with no status line to erase, and
  // up() then draws the line beneath it.
  void connected(const tunnel::Target& target, std::uint16_t, bool again) override {
    view_->print(stdout, again ? std::string("✨ Reconnected\n") : banner(target.local_port, target.domain.text()));
    view_->up();
  }
  // The view learns the retry time before the line is printed, because print() redraws the status:
  // in the other order it would briefly show the old uptime again.
  void down(const tunnel::Target&, const std::string& reason, std::chrono::milliseconds delay) override {
    view_->down(std::chrono::steady_clock::now() + delay);
    view_->print(stderr, down_line(reason, delay));
  }
  void stopped(const tunnel::Target&, const std::string&) override { view_->stop(); }

 private:
  std::shared_ptr<LiveView> view_;
};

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

// Checks what later steps take for granted: provision_certificate dereferences the issuance
// endpoint and the user without testing them. The CA certificate is only checked for existence
// here, not read.
std::expected<tunnel::Account, Error> load_account(const api_client::Session& session) {
  auto stored = session.creds();
  if (!stored) return std::unexpected(Error::other(std::move(stored.error())));
  const auto& app_dir = session.dir();
  models::StoredCreds creds = stored->get();
  if (!creds.cert_issue_endpoint) return std::unexpected(Error::other("Missing cert_issue_endpoint in credentials"));
  if (!creds.user) return std::unexpected(Error::other("Missing user object in credentials"));
  const auto ca_path = app_dir / "ca.pem";
  struct stat ca_status {};
  if (::stat(ca_path.c_str(), &ca_status) != 0) {
    return std::unexpected(
        Error::other(fmt::format("Missing CA certificate at {}; please run 'zelvane login'", ca_path.string())));
  }

  return tunnel::Account{std::move(creds), app_dir};
}

boost::asio::awaitable<std::expected<void, Error>> mirror_command(
    const api_client::Session& session, std::optional<std::string> tunnel_host, std::uint16_t local_port,
    zelvane_core::domain::Domain domain, std::optional<std::uint16_t> requested_port, Settings settings) {
  auto loaded = load_account(session);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto& creds = loaded->creds;
  const auto app_dir = loaded->app_dir;

  // An explicit tunnel host wins over the one in the credentials, and the domain itself is the
  // last resort. Without a requested port the local one is used, so local port 3000 also requests
  // 3000. This must be built before the credentials are moved into the account below.
  tunnel::Target target{.name = domain.text(),
                        .domain = domain,
                        .server_host = tunnel_host ? *tunnel_host : creds.tunnel_host.value_or(domain.text()),
                        .local_host = k_local_host,
                        .local_port = local_port,
                        .requested_port = requested_port.value_or(local_port)};
  const auto executor = co_await boost::asio::this_coro::executor;
  // Success can still hold an empty pointer, so the inner value is tested before each use.
  auto observatory = observe::start_observing(executor, settings.observe);
  if (!observatory) co_return std::unexpected(Error::other(observatory.error()));
  std::shared_ptr<observe::TunnelWatch> watch;
  // Has to come while `target` and settings.tunnel still hold their values, as both are moved from
  // further down.
  if (*observatory) watch = observe::watch_tunnel(**observatory, target, settings.tunnel);
  if (settings.live_view && !settings.tunnel.stats)
    settings.tunnel.stats = std::make_shared<dravik_lib::client::Stats>();
  auto view = std::make_shared<LiveView>(settings.live_view, settings.colour, settings.tunnel.stats);
  // Detached, so nothing waits for the loop; it ends by itself once the stopped event has stopped
  // the view.
  if (view->enabled()) boost::asio::co_spawn(executor, LiveView::run(view), boost::asio::detached);

  tunnel::Settings supervised{settings.reconnect, std::move(settings.check_session), std::move(settings.tunnel),
                              std::move(settings.proxy), settings.limits};
  tunnel::Account account{std::move(creds), app_dir};
  auto supervisor = std::make_shared<tunnel::TunnelSupervisor>(executor, std::move(target), std::move(account),
                                                               std::move(supervised));
  // Attached before run(), so that the first connection already finds its listener and prints the
  // banner.
  supervisor->add_sink(std::make_shared<MirrorOutput>(view));
  if (watch) observe::follow_supervisor(*watch, supervisor);
  // Kept rather than returned at once, so that the observatory is stopped and its access log
  // flushed whether the tunnel ended well or with an error.
  auto result = co_await supervisor->run();
  if (*observatory) {
    (*observatory)->stop();
    if ((*observatory)->access_log()) (*observatory)->access_log()->flush();
  }
  co_return result;
}

}  // namespace zelvane_cli::commands::mirror
