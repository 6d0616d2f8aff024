// Fixtures of the API client tests: running a coroutine to completion, a
// temporary home that this process's per-user folders point into, and a
// scripted HTTP server on loopback that records what it receives.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support/async.hpp"
#include "test_support/temp_home.hpp"

namespace api_client_test {

using test_support::run_sync;

// A temporary home for in-process tests: HOME, XDG_CONFIG_HOME and
// XDG_CACHE_HOME point into it, BROWSER is "false" and ZELVANE_API_URL is
// unset; the previous values come back in the destructor.
class ClientHome {
 public:
  ClientHome();
  ~ClientHome();
  ClientHome(const ClientHome&) = delete;
  ClientHome& operator=(const ClientHome&) = delete;

  const test_support::TempHome& temp() const { return home_; }
  std::filesystem::path app_dir() const { return home_.app_dir(); }
  // Sets a variable for the rest of the test (restored afterwards).
  void set_env(const std::string& name, const std::optional<std::string>& value);
  // Writes credentials.json (creating the application folder).
  void write_credentials(const std::string& text) const;

 private:
  test_support::TempHome home_;
  std::map<std::string, std::optional<std::string>> saved_;
};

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

// An http:// URL on loopback where nothing listens.
std::string dead_url();

// Writes an executable /bin/sh script `name` into `dir` and returns its path.
std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body);

// How often `needle` occurs in `text`.
std::size_t count_of(const std::string& text, const std::string& needle);

}  // namespace api_client_test
