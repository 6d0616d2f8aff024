// One tunnel kept up for as long as its owner wants it: the certificate, the
// connection with its retry of a freshly issued certificate, and, with
// reconnect, the verdict on each failure, the backoff, re-issuance and the
// session check between attempts. What happens is reported to event sinks;
// `mirror` runs one supervisor, `up` one per tunnel of its file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dravik_lib/options.hpp"
#include "zelvane_cli/commands/reconnect.hpp"
#include "zelvane_cli/commands/tunnel_config.hpp"
#include "zelvane_cli/error.hpp"
#include "zelvane_cli/models.hpp"
#include "zelvane_core/domain.hpp"

namespace zelvane_cli::commands::tunnel {

// What one tunnel serves and where its connections go.
struct Target {
  std::string name;                      // how events name it; `up` defaults it to the domain
  zelvane_core::domain::Domain domain;   // served domain: TLS server name, certificate, Hello
  std::string server_host;               // tunnel server host (port 8443)
  std::string local_host = "127.0.0.1";  // where the local service listens
  std::uint16_t local_port = 0;
  std::uint16_t requested_port = 0;  // asked of the server in Hello
};

// Where a supervised tunnel stands.
enum class State {
  connecting,    // first attempt, or a new one after a failure
  connected,     // the control connection is up
  reconnecting,  // down, waiting for the next attempt
  stopped,       // ended for good (given up, failed, or stopped by its owner)
};
const char* state_name(State state);

// A copy of a supervisor's state, for views and endpoints on any thread.
struct Status {
  State state = State::connecting;
  std::chrono::system_clock::time_point since{};                  // when `state` was entered
  std::optional<std::uint16_t> public_port;                       // while connected, as the server assigned it
  std::optional<std::chrono::steady_clock::time_point> retry_at;  // while reconnecting
  std::optional<std::string> last_error;                          // the latest failure's text
  std::uint64_t reconnects = 0;  // attempts made after the tunnel went down or failed to come up
};

// Receives a supervisor's state changes, in order, on the supervisor's task.
// A sink shared by several supervisors is called from several threads.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // An attempt starts (`attempt` counts from 1 across the supervisor's life).
  virtual void connecting(const Target& target, std::uint64_t attempt);
  // The control connection is up; `again` is false the first time.
  virtual void connected(const Target& target, std::uint16_t public_port, bool again);
  // The tunnel went down or did not come up; the next attempt follows `delay`.
  virtual void down(const Target& target, const std::string& reason, std::chrono::milliseconds delay);
  // Nothing follows: `reason` is the error's text, or why the owner stopped it.
  virtual void stopped(const Target& target, const std::string& reason);
};

// How the supervisor behaves beyond its target.
struct Settings {
  // Connect again, with backoff, whenever the tunnel ends or fails to come up.
  bool reconnect = false;
  // Checked before every reconnect attempt; its error (which has printed its
  // own message) ends the supervisor.
  std::function<boost::asio::awaitable<std::expected<void, error::Error>>()> check_session;
  // The tunnel client's limits and bounds.
  dravik_lib::client::Options tunnel;
  // The proxy flag and the environment whose proxy variables count.
  ProxySetting proxy;
  // Backoff, when a tunnel counts as healthy again, and the re-issuance bound.
  mirror::ReconnectLimits limits;
};

// The stored session and the application folder, for issuing certificates.
// Every copy wipes its tokens when it ends or is assigned over, as the
// session it was read from does.
struct Account {
  models::StoredCreds creds;
  std::filesystem::path app_dir;

  Account() = default;
  Account(models::StoredCreds stored, std::filesystem::path folder)
      : creds(std::move(stored)), app_dir(std::move(folder)) {}
  Account(const Account&) = default;
  Account(Account&&) noexcept = default;
  Account& operator=(const Account& other);
  Account& operator=(Account&& other) noexcept;
  ~Account();

  // Overwrites the access and refresh tokens with zeros (their lengths stay).
  void wipe();
};

class TunnelSupervisor : public std::enable_shared_from_this<TunnelSupervisor> {
 public:
  TunnelSupervisor(boost::asio::any_io_executor executor, Target target, Account account, Settings settings);

  // Adds a sink; only before run().
  void add_sink(std::shared_ptr<EventSink> sink);

  // Has a certificate issued when the domain has none, then connects and
  // serves until the tunnel ends (without reconnect), a failure cannot heal,
  // or stop() is called (success). Run once; the supervisor lives until it returns.
  boost::asio::awaitable<std::expected<void, error::Error>> run();

  // Stops from any thread: the control connection (or the attempt or wait in
  // progress) is closed at once and run() returns success; forwarded
  // connections already joined keep running.
  void stop(std::string reason = "stopped");

  const Target& target() const { return target_; }
  // The tunnel's forwarded connections, one set across every reconnect: the
  // set-up and open bounds hold per tunnel, and a drain
  // (forwarded()->drain(limit)) closes the control connection and lets the
  // running forwarded connections finish.
  const std::shared_ptr<dravik_lib::client::ForwardedConnections>& forwarded() const { return forwarded_; }
  const Settings& settings() const { return settings_; }
  Status status() const;

 private:
  boost::asio::awaitable<std::expected<void, error::Error>> supervise();
  boost::asio::awaitable<std::expected<void, error::Error>> issue_certificate();
  // Runs `step` so that stop() cancels it; nullopt when it was stopped.
  template <class T>
  boost::asio::awaitable<std::optional<T>> stoppable(boost::asio::awaitable<T> step);
  void set_state(State state, std::optional<std::uint16_t> public_port = std::nullopt,
                 std::optional<std::chrono::steady_clock::time_point> retry_at = std::nullopt);
  void fail(const std::string& reason);
  void finish(const std::string& reason);

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  const Target target_;
  const Account account_;
  Settings settings_;
  std::shared_ptr<dravik_lib::client::ForwardedConnections> forwarded_;
  std::vector<std::shared_ptr<EventSink>> sinks_;
  boost::asio::cancellation_signal stop_signal_;  // on the strand
  bool stop_requested_ = false;                   // on the strand
  std::string stop_reason_;                       // on the strand
  mutable std::mutex status_mutex_;
  Status status_;
};

}  // namespace zelvane_cli::commands::tunnel
