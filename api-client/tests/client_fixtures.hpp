// Fixtures of the API client tests: running a coroutine to completion, a
// temporary home that this process's per-user folders point into, and a
// scripted HTTP server on loopback that records what it receives.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api_client/auth.hpp"
#include "test_support/async.hpp"
#include "test_support/scoped_home.hpp"
#include "test_support/temp_home.hpp"

namespace api_client_test {

using test_support::run_sync;

// The in-process temporary home of every API client test.
using ClientHome = test_support::ScopedHome;
using test_support::write_script;

// A raw HTTP/1.1 response with the given status line code, body and Connection: close.
std::string http_reply(int status, const std::string& body, const std::string& content_type = "application/json");

// Answers each connection's request with the next scripted reply; an empty
// reply closes the connection without answering. Records every request.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> replies);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // http://ADDR:PORT
  std::string base_url() const;
  // The raw requests received so far (head and body).
  std::vector<std::string> requests() const;

 private:
  void serve();
  int listener_ = -1;
  std::string address_;
  unsigned short port_ = 0;
  std::vector<std::string> replies_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// One device login, both steps: `device` is the first step's answer, `result`
// the whole login's (its first failure).
struct Login {
  std::expected<api_client::auth::DeviceAuthResponse, api_client::error::Error> device;
  std::expected<void, api_client::error::Error> result;
};

// Asks for a device code, runs `between` with it (when given), then waits for the approval.
Login log_in(const api_client::ApiClient& client,
             const std::function<void(const api_client::auth::DeviceAuthResponse&)>& between = {});

// An http:// URL on loopback where nothing listens.
std::string dead_url();

// `text` with the origin of `api_url` recorded in it, as login records it, so
// that the session belongs to that API; a text that is no JSON object is kept.
std::string recorded_for(const std::string& text, const std::string& api_url);

// How often `needle` occurs in `text`.
std::size_t count_of(const std::string& text, const std::string& needle);

}  // namespace api_client_test
