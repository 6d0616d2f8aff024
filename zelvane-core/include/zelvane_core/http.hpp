// A small HTTP client over libcurl. Server certificates of https URLs are
// checked against the public roots built into the executable, plus the user's
// own trust anchors named by ZELVANE_CA_FILE in the real environment.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace zelvane_core::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  std::optional<std::string> user_agent;
  std::chrono::milliseconds timeout{0};          // whole request, body included; 0 = none
  std::chrono::milliseconds connect_timeout{0};  // connection set-up only; 0 = libcurl's default
  // Abort when fewer than low_speed_bytes per second arrive for low_speed_time; 0 = never.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  bool follow_redirects = false;
  std::size_t max_body = 16 * 1024 * 1024;  // larger bodies fail the request
  // When set, body bytes go here instead of into Response::body; returning
  // false aborts the transfer.
  std::function<bool(const char* data, std::size_t size)> sink;
  // Called with (downloaded, total) bytes; total is 0 when unknown.
  std::function<void(std::size_t, std::size_t)> progress;
  // A stop requested here ends the transfer at once, wherever it waits (its
  // sockets are shut down), with the error "... : stopped".
  std::stop_token stop;
};

struct Response {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::optional<std::string> header(const std::string& lower_name) const;
};

struct Error {
  std::string text;
  std::string debug() const;
};

// Sends the request and blocks until the response is read.
std::expected<Response, Error> perform(const Request& request);

// Runs perform() on the blocking pool.
boost::asio::awaitable<std::expected<Response, Error>> send(Request request);

// "404 Not Found", or "599 <unknown status code>".
std::string status_text(long code);

// The PEM bundle of public roots compiled in at build time.
const std::string& builtin_root_certificates();

// The environment variable naming a PEM bundle of the user's own trust anchors.
inline constexpr const char* k_ca_file_variable = "ZELVANE_CA_FILE";

// Remembers ZELVANE_CA_FILE as the process environment holds it now. Start-up
// calls this before it applies the built-in environment and the .env files, so
// that only the real environment, never a file in the working folder, can add
// a trust anchor. Without this call only the built-in roots are trusted.
void capture_user_trust_anchors();

}  // namespace zelvane_core::http
