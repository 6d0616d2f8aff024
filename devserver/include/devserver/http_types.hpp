// Plain request/reply values that every HTTP handler of the devserver uses.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace devserver {

struct HttpRequest {
  std::string method;                          // "GET", "POST", ...
  std::string target;                          // path with query, e.g. "/api/v1/domains/cli"
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::string path() const { return target.substr(0, target.find('?')); }
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static HttpReply json(int status, std::string body) {
    return {status, {{"Content-Type", "application/json"}}, std::move(body)};
  }
  static HttpReply text(int status, std::string body) {
    return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
  }
  static HttpReply html(int status, std::string body) {
    return {status, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(body)};
  }
};

}  // namespace devserver
