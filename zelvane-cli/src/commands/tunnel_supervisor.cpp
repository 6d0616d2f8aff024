// The supervisor's loop: certificate, connect, serve, and with reconnect the
// verdict, backoff, re-issuance and session check after each failure.
#include "zelvane_cli/commands/tunnel_supervisor.hpp"

#include <fmt/format.h>

#include <exception>
#include <random>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dravik_lib/client.hpp"
#include "mtls_utils/storage.hpp"
#include "zelvane_cli/commands/provision.hpp"
#include "zelvane_cli/commands/reconnect.hpp"
#include "zelvane_core/async.hpp"
#include "zelvane_core/files.hpp"

namespace zelvane_cli::commands::tunnel {
using error::Error;

namespace {
namespace asio = boost::asio;
using dravik_lib::client::Client;

// A freshly issued certificate may not be accepted at once; it gets this many
// tries, `limits.expired_retry` apart.
constexpr int k_max_attempts = 3;
const char* const k_server_closed = "the server closed the connection";

// Connects, and retries a certificate issued during this run that the server
// still refuses as expired.
asio::awaitable<dravik_lib::error::Result<Client>> connect_tunnel(
    Target target, bool provisioned, dravik_lib::client::Options options, ProxySetting proxy,
    std::shared_ptr<dravik_lib::client::ForwardedConnections> forwarded, std::chrono::milliseconds retry_pause) {
  const TunnelTarget what{target.domain, target.server_host, target.requested_port,
                          dravik_lib::client::LocalTarget{target.local_host, target.local_port}};
  for (int attempt = 1;; ++attempt) {
    auto build = [&what, &proxy, &options, &forwarded] { return build_tunnel_config(what, proxy, options, forwarded); };
    auto config = co_await zelvane_core::async::run_blocking(std::move(build));
    if (!config) co_return std::unexpected(std::move(config.error()));
    auto client = co_await Client::connect(std::move(*config));
    if (client || !client.error().certificate_expired() || !provisioned || attempt >= k_max_attempts) co_return client;
    asio::steady_timer pause(co_await asio::this_coro::executor, retry_pause);
    co_await pause.async_wait(zelvane_core::async::use_nothrow);
  }
}

asio::awaitable<bool> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto [ec] = co_await timer.async_wait(zelvane_core::async::use_nothrow);
  co_return !ec;
}

// co_spawn needs a default-constructible result; the optional gives one.
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> step) {
  co_return co_await std::move(step);
}

}  // namespace

const char* state_name(State state) {
  switch (state) {
    case State::connecting: return "connecting";
    case State::connected: return "connected";
    case State::reconnecting: return "reconnecting";
    case State::stopped: return "stopped";
  }
  return "stopped";
}

Account& Account::operator=(const Account& other) {
  if (this == &other) return *this;
  wipe();
  creds = other.creds;
  app_dir = other.app_dir;
  return *this;
}

Account& Account::operator=(Account&& other) noexcept {
  if (this == &other) return *this;
  wipe();
  creds = std::move(other.creds);
  app_dir = std::move(other.app_dir);
  return *this;
}

Account::~Account() {
  wipe();
}

void Account::wipe() {
  zelvane_core::files::secure_wipe(creds.access_token);
  if (creds.refresh_token) zelvane_core::files::secure_wipe(*creds.refresh_token);
}

void EventSink::connecting(const Target&, std::uint64_t) {}
void EventSink::connected(const Target&, std::uint16_t, bool) {}
void EventSink::down(const Target&, const std::string&, std::chrono::milliseconds) {}
void EventSink::stopped(const Target&, const std::string&) {}

TunnelSupervisor::TunnelSupervisor(asio::any_io_executor executor, Target target, Account account, Settings settings)
    : strand_(asio::make_strand(std::move(executor))),
      target_(std::move(target)),
      account_(std::move(account)),
      settings_(std::move(settings)),
      forwarded_(dravik_lib::client::ForwardedConnections::create(settings_.tunnel)) {
  status_.since = std::chrono::system_clock::now();
}

void TunnelSupervisor::add_sink(std::shared_ptr<EventSink> sink) {
  sinks_.push_back(std::move(sink));
}

Status TunnelSupervisor::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

void TunnelSupervisor::stop(std::string reason) {
  // At once, from this thread: the control connection closes (listen returns),
  // queued Connection messages are dropped and running ones go on.
  forwarded_->stop();
  asio::post(strand_, [self = shared_from_this(), reason = std::move(reason)]() mutable {
    if (self->stop_requested_) return;
    self->stop_requested_ = true;
    self->stop_reason_ = std::move(reason);
    self->stop_signal_.emit(asio::cancellation_type::terminal);
  });
}

template <class T>
asio::awaitable<std::optional<T>> TunnelSupervisor::stoppable(asio::awaitable<T> step) {
  if (stop_requested_) co_return std::nullopt;
  // Named before it is awaited: GCC 12 destroys a temporary awaitable argument twice.
  auto wrapped = optional_of(std::move(step));
  auto token = asio::bind_cancellation_slot(stop_signal_.slot(), asio::as_tuple(asio::use_awaitable));
  auto outcome = co_await asio::co_spawn(strand_, std::move(wrapped), std::move(token));
  stop_signal_.slot().clear();
  if (stop_requested_) co_return std::nullopt;  // whatever the step returned, it was cut short
  if (std::get<0>(outcome)) std::rethrow_exception(std::get<0>(outcome));
  co_return std::move(std::get<1>(outcome));
}

void TunnelSupervisor::set_state(State state, std::optional<std::uint16_t> public_port,
                                 std::optional<std::chrono::steady_clock::time_point> retry_at) {
  std::lock_guard lock(status_mutex_);
  status_.state = state;
  status_.since = std::chrono::system_clock::now();
  status_.public_port = public_port;
  status_.retry_at = retry_at;
}

void TunnelSupervisor::fail(const std::string& reason) {
  std::lock_guard lock(status_mutex_);
  status_.last_error = reason;
}

void TunnelSupervisor::finish(const std::string& reason) {
  set_state(State::stopped);
  for (const auto& sink : sinks_) sink->stopped(target_, reason);
}

asio::awaitable<std::expected<void, Error>> TunnelSupervisor::issue_certificate() {
  auto issued = co_await provision::provision_certificate(account_.creds, target_.domain, account_.app_dir,
                                                          settings_.limits.issuance_pause);
  if (!issued) co_return std::unexpected(std::move(issued.error()));
  if (!mtls_utils::storage::certs_exist_for_domain(target_.domain.text())) {
    co_return std::unexpected(Error::other(fmt::format(
        "Client certificate or key not found for domain '{}'; provisioning failed", target_.domain.text())));
  }
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> TunnelSupervisor::run() {
  const auto self = shared_from_this();  // the owner may let go of it while it runs
  auto body = supervise();               // named first, as in stoppable
  co_return co_await asio::co_spawn(strand_, std::move(body), asio::use_awaitable);
}

asio::awaitable<std::expected<void, Error>> TunnelSupervisor::supervise() {
  // An error that ends the supervisor: recorded, reported, returned.
  auto end_with = [this](Error error) {
    const std::string text = error.display();
    fail(text);
    finish(text);
    return std::expected<void, Error>(std::unexpected(std::move(error)));
  };

  bool provisioned = false;
  if (!mtls_utils::storage::certs_exist_for_domain(target_.domain.text())) {
    auto issued = co_await issue_certificate();
    if (!issued) co_return end_with(std::move(issued.error()));
    provisioned = true;
  }

  std::mt19937_64 random(std::random_device{}());
  bool ever_up = false;
  bool ever_down = false;
  int failures = 0;
  const mirror::ReconnectLimits& limits = settings_.limits;
  mirror::IssuanceBudget issuances(limits);
  for (std::uint64_t attempt = 1;; ++attempt) {
    if (attempt > 1) {
      std::lock_guard lock(status_mutex_);
      ++status_.reconnects;
    }
    set_state(ever_down ? State::reconnecting : State::connecting);
    for (const auto& sink : sinks_) sink->connecting(target_, attempt);
    auto connecting = connect_tunnel(target_, provisioned, settings_.tunnel, settings_.proxy, forwarded_,
                                     settings_.limits.expired_retry);
    auto client = co_await stoppable(std::move(connecting));
    if (!client) break;
    std::string reason;
    if (*client) {
      const std::uint16_t public_port = (*client)->remote_port();
      set_state(State::connected, public_port);
      for (const auto& sink : sinks_) sink->connected(target_, public_port, ever_up);
      ever_up = true;
      const auto up_since = std::chrono::steady_clock::now();
      provisioned = false;  // a later refusal of this certificate may have it issued again
      // Not through stoppable: the tunnel client's own stop closes the control
      // connection (cancelling its read from outside is not safe).
      auto served = co_await std::move(**client).listen();
      if (stop_requested_) break;
      if (!settings_.reconnect) {
        if (!served) co_return end_with(Error(std::move(served.error())));
        finish(k_server_closed);
        co_return std::expected<void, Error>{};
      }
      reason = served ? std::string(k_server_closed) : served.error().display();
      // Only a tunnel that stayed up a while starts the backoff anew: a server
      // that answers Hello and closes at once keeps growing the delay.
      if (std::chrono::steady_clock::now() - up_since >= limits.stable_after) failures = 0;
    } else {
      auto& failure = client->error();
      if (!settings_.reconnect) co_return end_with(Error(std::move(failure)));
      const auto verdict = mirror::verdict_on(failure);
      if (verdict == mirror::Verdict::give_up || (verdict == mirror::Verdict::reissue && provisioned)) {
        co_return end_with(Error(std::move(failure)));
      }
      fail(failure.display());
      ever_down = true;
      reason = failure.display();
      if (verdict == mirror::Verdict::reissue) {
        // Re-issuance waits out the same backoff as any attempt, and a server
        // that keeps refusing new certificates gets only a few of them.
        if (!issuances.take(std::chrono::steady_clock::now())) {
          co_return end_with(Error::other(mirror::refused_too_often(issuances.max(), limits.issuance_window, reason)));
        }
        auto issued = co_await issue_certificate();
        if (!issued) co_return end_with(std::move(issued.error()));
        provisioned = true;
      }
    }
    ever_down = true;
    fail(reason);
    const auto delay = mirror::backoff_delay(failures++, random, limits);
    set_state(State::reconnecting, std::nullopt, std::chrono::steady_clock::now() + delay);
    for (const auto& sink : sinks_) sink->down(target_, reason, delay);
    auto pause = sleep_for(delay);
    if (!co_await stoppable(std::move(pause))) break;
    if (settings_.check_session) {
      auto session = co_await settings_.check_session();
      if (!session) co_return end_with(std::move(session.error()));
    }
  }
  finish(stop_reason_);
  co_return std::expected<void, Error>{};
}

}  // namespace zelvane_cli::commands::tunnel
