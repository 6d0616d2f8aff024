// Fixtures of the API client tests (see client_fixtures.hpp).
#include "client_fixtures.hpp"

#include <nlohmann/json.hpp>

#include "api_client/origin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace api_client_test {

// Supports the client tests with canned HTTP replies, a loopback server that plays them back, and
// helpers for logins and stored sessions. The server listens as soon as it is constructed, and its
// own thread takes one connection at a time, recording each request before answering. Tests read
// the recorded requests through a locked copy, while the destructor stops the thread and waits for
// it.
std::string http_reply(int status, const std::string& body, const std::string& content_type) {
  return "HTTP/1.1 " + std::to_string(status) + " Whatever\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

ScriptedServer::ScriptedServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
  address_ = test_support::free_loopback_address();
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the system picks a free one at bind; getsockname then reads it back
  // into the same structure.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
  socklen_t length = sizeof sa;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
    throw std::runtime_error("scripted server cannot listen");
  }
  port_ = ntohs(sa.sin_port);
  // Started last, because serve uses the listener and the replies at once.
  thread_ = std::thread([this] { serve(); });
}

// The order matters: the shutdown makes the blocked accept4 fail, which ends serve, and the
// descriptor is closed only after the thread has been joined.
ScriptedServer::~ScriptedServer() {
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

std::string ScriptedServer::base_url() const {
  return "http://" + address_ + ":" + std::to_string(port_);
}

std::vector<std::string> ScriptedServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedServer::serve() {
  // Counts connections, not answers; once the script is used up, further connections are recorded
  // and closed without a reply.
  for (std::size_t next = 0;; ++next) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string request;
    char buffer[4096];
    std::size_t wanted = std::string::npos;
    // The target length is unknown until the blank line has arrived. With the head ending at
    // offset 100 and a Content-Length of 20, wanted becomes 100 + 4 + 20 = 124. A request without
    // that header ends with its head.
    while (wanted == std::string::npos || request.size() < wanted) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
      const auto head_end = request.find("\r\n\r\n");
      if (wanted == std::string::npos && head_end != std::string::npos) {
        std::size_t body_length = 0;
        const auto at = request.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) body_length = std::stoul(request.substr(at + 16));
        wanted = head_end + 4 + body_length;
      }
    }
    {
      std::lock_guard lock(mutex_);
      // Recorded before the reply goes out, so a client that has its answer will find its request
      // in the list.
      requests_.push_back(request);
    }
    if (next < replies_.size() && !replies_[next].empty()) {
      ::send(fd, replies_[next].data(), replies_[next].size(), MSG_NOSIGNAL);
    }
    ::close(fd);
  }
}

Login log_in(const api_client::ApiClient& client,
             const std::function<void(const api_client::auth::DeviceAuthResponse&)>& between) {
  Login login{run_sync(api_client::auth::request_device_code(client)), {}};
  if (!login.device) {
    // The first step's error becomes the result of the whole login, and neither the callback nor
    // the wait runs.
    login.result = std::unexpected(login.device.error());
    return login;
  }
  if (between) between(*login.device);
  login.result = run_sync(api_client::auth::wait_for_approval(client, *login.device));
  return login;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  // Counts matches that do not overlap: "aa" occurs once in "aaa". The needle must not be empty,
  // since the search advances by its length.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

std::string recorded_for(const std::string& text, const std::string& api_url) {
  // Parsing without exceptions gives a discarded value for bad JSON, which is no object, so the
  // text is returned unchanged.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object()) return text;
  // The URL must be one that has an origin, because the result is dereferenced directly.
  value[std::string(api_client::origin::k_origin_key)] = *api_client::origin::of(api_url);
  return value.dump();
}

std::string dead_url() {
  return "http://" + test_support::free_loopback_address(9) + ":9";
}

}  // namespace api_client_test
