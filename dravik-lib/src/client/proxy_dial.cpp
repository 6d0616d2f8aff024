// The proxy dialer and its HTTP CONNECT exchange.
#include "proxy_dial.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cctype>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "connect.hpp"
#include "context.hpp"
#include "zelvane_core/async.hpp"
#include "zelvane_core/authority.hpp"

namespace dravik_lib::client {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using zelvane_core::async::use_nothrow;

// A proxy's answer to CONNECT is a status line and a few headers.
constexpr size_t k_max_connect_answer = 16 * 1024;

// EVP_EncodeBlock writes four characters for every three input bytes, rounded up, and then a
// terminating NUL, so the buffer has one byte more than the text. For five input bytes the size is
// 4 * (7 / 3) + 1 = 9; the call returns 8, and the resize drops the NUL.
std::string base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// host:port as the request target, an IPv6 literal in brackets.
std::string authority(const std::string& host, std::uint16_t port) {
  // Only an IPv6 literal contains a colon, so that test decides the brackets. The host must arrive
  // without them, or it would be bracketed twice; dial_through_proxy strips them beforehand.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

asio::awaitable<std::expected<void, proxy::ProxyError>> http_connect(tcp::socket& socket, const proxy::ProxyUrl& proxy,
                                                                     const std::string& host, std::uint16_t port) {
  using Kind = proxy::ProxyError::Kind;
  auto bad = [](std::string text) { return std::unexpected(proxy::ProxyError{Kind::bad_answer, {}, std::move(text)}); };
  const std::string target = authority(host, port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (proxy.user) {
    std::string pair = *proxy.user + ":" + proxy.password;
    request += "Proxy-Authorization: Basic " + base64(pair) + "\r\n";
    OPENSSL_cleanse(pair.data(), pair.size());
  }
  request += "\r\n";
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(request), use_nothrow);
  OPENSSL_cleanse(request.data(), request.size());
  if (write_ec) co_return bad("sending CONNECT failed: " + write_ec.message());

  // The TLS client speaks first, so nothing may follow the answer's blank line.
  std::string answer;
  char chunk[1024];
  while (answer.find("\r\n\r\n") == std::string::npos) {
    if (answer.size() > k_max_connect_answer) co_return bad("answered CONNECT with an overlong header");
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_nothrow);
    if (ec == asio::error::eof) co_return bad("closed the connection without answering CONNECT");
    if (ec) co_return bad("reading the answer to CONNECT failed: " + ec.message());
    answer.append(chunk, n);
  }
  const std::string status_line = answer.substr(0, answer.find("\r\n"));
  // "HTTP/1.1 200 Connection established": any 2xx opens the tunnel.
  const bool http = status_line.starts_with("HTTP/1.") && status_line.size() >= 12 && status_line[8] == ' ' &&
                    std::isdigit(static_cast<unsigned char>(status_line[9])) &&
                    std::isdigit(static_cast<unsigned char>(status_line[10])) &&
                    std::isdigit(static_cast<unsigned char>(status_line[11]));
  if (!http) co_return bad("answered CONNECT with something other than HTTP: " + status_line.substr(0, 80));
  if (status_line[9] != '2') {
    const int status = std::stoi(status_line.substr(9, 3));
    co_return std::unexpected(
        proxy::ProxyError{Kind::refused, status, "refused CONNECT to " + target + ": " + status_line});
  }
  if (answer.size() != answer.find("\r\n\r\n") + 4) co_return bad("sent data after its answer to CONNECT");
  co_return std::expected<void, proxy::ProxyError>{};
}

asio::awaitable<std::expected<tcp::socket, proxy::ProxyError>> dial_through_proxy(proxy::ProxyUrl proxy,
                                                                                  std::string host,
                                                                                  std::uint16_t port) {
  using Kind = proxy::ProxyError::Kind;
  const std::string name = "proxy " + proxy.display();
  // An IPv6 literal travels without brackets; each exchange adds its own form.
  host = std::string(zelvane_core::authority::strip_brackets(host));
  auto socket = co_await connect_tcp(proxy.host, proxy.port);
  if (!socket)
    co_return std::unexpected(
        proxy::ProxyError{Kind::unreachable, {}, name + " unreachable: " + socket.error().text()});
  boost::system::error_code ignored;
  socket->set_option(tcp::no_delay(true), ignored);
  if (proxy.scheme == proxy::Scheme::http) {
    auto opened = co_await http_connect(*socket, proxy, host, port);
    if (!opened) {
      opened.error().text = name + " " + opened.error().text;
      co_return std::unexpected(std::move(opened.error()));
    }
  } else {
    auto opened = co_await socks5_connect(*socket, proxy, host, port);
    if (!opened) {
      const auto kind = opened.error().starts_with("refused") ? Kind::refused : Kind::bad_answer;
      co_return std::unexpected(proxy::ProxyError{kind, {}, name + " " + opened.error()});
    }
  }
  co_return std::move(*socket);
}

namespace {
asio::awaitable<std::expected<tcp::socket, DialError>> dial_for_client(proxy::ProxyUrl proxy, std::string host,
                                                                       std::uint16_t port) {
  auto socket = co_await dial_through_proxy(std::move(proxy), std::move(host), port);
  if (!socket) {
    const bool refused = socket.error().kind == proxy::ProxyError::Kind::refused;
    co_return std::unexpected(
        DialError{zelvane_core::error::IoError::with_text(std::errc::connection_refused, socket.error().text), refused,
                  socket.error().http_status});
  }
  co_return std::move(*socket);
}
}  // namespace

// Were the lambda itself a coroutine, its capture would stay in the closure object and dangle if
// the Dialer were destroyed while a dial was suspended. Passing the URL by value puts it in the
// frame of dial_for_client instead.
Dialer proxy_dialer(proxy::ProxyUrl proxy) {
  // Not a coroutine: each call starts dial_for_client with its own copy of the URL.
  return [proxy = std::move(proxy)](std::string host, std::uint16_t port) {
    return dial_for_client(proxy, std::move(host), port);
  };
}

}  // namespace dravik_lib::client

namespace dravik_lib::proxy {

error::Result<client::Dialer> dialer_for(const std::optional<std::string>& flag, std::string_view target_host,
                                         const Lookup& environment) {
  auto chosen = choose(flag, target_host, environment);
  if (!chosen) {
    return std::unexpected(
        error::Error(zelvane_core::error::Error::other("TCP connect error: " + chosen.error()), error::Cause::local));
  }
  if (!*chosen) return client::Dialer{};
  client::emit(zelvane_core::log::Level::debug, "dravik-lib/src/client:proxy", "connecting through a proxy",
               {{"proxy", (*chosen)->url.display()}, {"from", (*chosen)->source}});
  return client::proxy_dialer(std::move((*chosen)->url));
}

}  // namespace dravik_lib::proxy
