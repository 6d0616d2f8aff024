// The per-connection observer of a tunnel client: told when a forwarded
// connection starts its set-up, when both sides are joined, and once when it
// ends (joined or not), with its bytes and how it ended. Called from the
// connection's own task, never per read or write, so the copy loop pays
// nothing for it; an observer shared by connections is called from several
// threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace dravik_lib::client {

// How a forwarded connection ended.
enum class ConnectionResult {
  ok,             // copied until one side ended cleanly
  tunnel_error,   // the server side failed: TLS connection, Accept, or the copying
  local_refused,  // the local service refused the connection
  local_error,    // the local service failed otherwise (connect deadline, write of the first bytes)
};
// "ok", "tunnel_error", "local_refused", "local_error".
const char* result_name(ConnectionResult result);

// One forwarded connection that has ended.
struct ConnectionEnd {
  std::string id;                                  // the server's connection identifier
  std::chrono::system_clock::time_point started;   // when its set-up began
  std::chrono::system_clock::time_point finished;  // when it ended
  std::chrono::milliseconds duration{0};           // from set-up to end, on the steady clock
  std::uint64_t bytes_in = 0;                      // from the visitor to the local service
  std::uint64_t bytes_out = 0;                     // from the local service back
  ConnectionResult result = ConnectionResult::ok;
  std::optional<std::string> error;  // the error's text, when there was one
};

class ConnectionObserver {
 public:
  virtual ~ConnectionObserver() = default;
  // A Connection message's set-up begins.
  virtual void started(const std::string& id) = 0;
  // Both sides are joined after `setup` (from the start of set-up).
  virtual void joined(const std::string& id, std::chrono::steady_clock::duration setup) = 0;
  // The connection ended; every started connection ends exactly once.
  virtual void ended(const ConnectionEnd& end) = 0;
};

}  // namespace dravik_lib::client
