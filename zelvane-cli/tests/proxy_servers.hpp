// Real proxy servers from Debian for tests, each started on its own loopback
// address with its own configuration in a temporary folder and stopped when
// the object goes: tinyproxy (HTTP CONNECT), danted and microsocks (SOCKS5),
// and HAProxy routing TLS by server name. Outgoing connections leave from the
// proxy's own address, so a server's log shows that a connection came through it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/process.hpp"

namespace zelvane_test {

// Why a proxy test cannot run here, or nothing when `program` is installed.
std::optional<std::string> missing_program(const std::string& program);

// One proxy process and the address it listens on.
class ProxyServer {
 public:
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;
  ~ProxyServer();

  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  // scheme://[user:password@]address:port
  std::string url(const std::string& scheme, const std::string& credentials = "") const;
  // Everything the proxy logged so far.
  std::string log() const;

  // tinyproxy; with `basic_auth` ("user password") it demands Basic proxy
  // authorisation, with `deny_loopback` it refuses every client.
  static std::unique_ptr<ProxyServer> tinyproxy(const std::string& basic_auth = "", bool deny_loopback = false);
  // danted without authentication.
  static std::unique_ptr<ProxyServer> danted();
  // microsocks with user name and password.
  static std::unique_ptr<ProxyServer> microsocks(const std::string& user, const std::string& password);
  // HAProxy on port 8443 in TCP mode: each TLS server name in `routes` goes to
  // its "address:port"; any other name is refused.
  static std::unique_ptr<ProxyServer> haproxy_sni(const std::map<std::string, std::string>& routes);

 private:
  ProxyServer(std::uint16_t port);
  void start(const std::vector<std::string>& argv);

  std::string address_;
  std::uint16_t port_;
  std::filesystem::path dir_;
  std::unique_ptr<test_support::Background> process_;
};

}  // namespace zelvane_test
