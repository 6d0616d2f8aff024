// What `zelvane up` prints: one line per event with an RFC 3339 UTC time and
// the tunnel's name (--plain, or not a terminal), or the live view of every
// tunnel (commands/up_live.hpp). Both take the supervisors' events.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "dravik_lib/options.hpp"
#include "zelvane_cli/commands/tunnel_supervisor.hpp"

namespace zelvane_cli::commands::up {

// "2027-01-02T13:22:08.123Z".
std::string rfc3339(std::chrono::system_clock::time_point when);

class Output : public tunnel::EventSink {
 public:
  // A message of `up` itself (drain, reload, a refused reload): whole lines.
  virtual void message(const std::string& text) = 0;
  // A tunnel to show from now on, and one to show no more.
  virtual void watch(std::shared_ptr<tunnel::TunnelSupervisor> supervisor,
                     std::shared_ptr<dravik_lib::client::Stats> stats);
  virtual void unwatch(const std::shared_ptr<tunnel::TunnelSupervisor>& supervisor);
  // Nothing more is drawn or printed after this.
  virtual void close();
};

// One line per event on standard output:
//   2027-01-02T13:22:08.123Z web connected (public port 40123)
//   2027-01-02T13:22:09.456Z web down (the server closed the connection); reconnecting in 1.3 s
//   2027-01-02T13:22:10.789Z web stopped (removed from the file)
class PlainOutput final : public Output {
 public:
  void connected(const tunnel::Target& target, std::uint16_t public_port, bool again) override;
  void down(const tunnel::Target& target, const std::string& reason, std::chrono::milliseconds delay) override;
  void stopped(const tunnel::Target& target, const std::string& reason) override;
  void message(const std::string& text) override;

 private:
  void print(const std::string& text);
  std::mutex mutex_;
};

}  // namespace zelvane_cli::commands::up
