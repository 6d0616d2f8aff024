// The SOCKS5 exchange: method negotiation, the optional user name and
// password sub-negotiation, and the CONNECT request with its reply.
#include <openssl/crypto.h>

#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "connect.hpp"
#include "proxy_dial.hpp"
#include "zelvane_core/async.hpp"

namespace dravik_lib::client {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using zelvane_core::async::use_nothrow;
using Bytes = std::vector<unsigned char>;

// Some of these values coincide, such as k_connect and k_ipv4, both 0x01. A byte's position in the
// message gives it its meaning, so the constants are not interchangeable.
constexpr unsigned char k_version = 0x05;
constexpr unsigned char k_no_auth = 0x00;
constexpr unsigned char k_user_password = 0x02;
constexpr unsigned char k_no_acceptable = 0xFF;
constexpr unsigned char k_connect = 0x01;
constexpr unsigned char k_ipv4 = 0x01;
constexpr unsigned char k_domain = 0x03;
constexpr unsigned char k_ipv6 = 0x04;

// Appends byte by byte (GCC 12 warns falsely on vector::insert into a
// just-initialised vector).
template <class Range>
void append(Bytes& out, const Range& range) {
  // The cast lets one template take both the plain char of strings and the unsigned char of
  // address arrays.
  for (const auto byte : range) out.push_back(static_cast<unsigned char>(byte));
}

// The reply codes of RFC 1928, section 6.
std::string reply_text(unsigned char code) {
  // Codes outside the table share one text; socks5_connect adds the number to its message, so they
  // can still be told apart.
  switch (code) {
    case 0x01: return "general SOCKS server failure";
    case 0x02: return "connection not allowed by ruleset";
    case 0x03: return "network unreachable";
    case 0x04: return "host unreachable";
    case 0x05: return "connection refused";
    case 0x06: return "TTL expired";
    case 0x07: return "command not supported";
    case 0x08: return "address type not supported";
    default: return "unknown reply";
  }
}

// Consumes the contents of the caller's buffer: afterwards it has the same size but holds only
// zeros, so a message has to be rebuilt before it can be sent again.
asio::awaitable<std::expected<void, std::string>> send(tcp::socket& socket, Bytes& bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), use_nothrow);
  // Done for every message, since the one from authenticate carries the password, and ahead of the
  // error check so that a failed write is wiped as well.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (ec) co_return std::unexpected("sending to the SOCKS server failed: " + ec.message());
  co_return std::expected<void, std::string>{};
}

// Reads exactly `count` bytes, no fewer and no more. Reading further could swallow bytes of the
// next reply or, after the last one, of the tunnel's TLS.
asio::awaitable<std::expected<Bytes, std::string>> receive(tcp::socket& socket, size_t count) {
  Bytes bytes(count);
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(bytes), use_nothrow);
  // Also reached when the peer closes after sending only part of the bytes; the partial data is
  // discarded.
  if (ec == asio::error::eof)
    co_return std::unexpected(std::string("closed the connection during the SOCKS5 exchange"));
  if (ec) co_return std::unexpected("reading from the SOCKS server failed: " + ec.message());
  co_return bytes;
}

// The address part of the request: the name itself for socks5h (the proxy
// resolves it), otherwise an address resolved here.
asio::awaitable<std::expected<Bytes, std::string>> target_address(const proxy::ProxyUrl& proxy, const std::string& host,
                                                                  std::uint16_t port) {
  // The result begins with the address type byte and ends with the address; socks5_connect appends
  // the port.
  boost::system::error_code ec;
  // A literal is tried first whatever the scheme, so even socks5h sends an IP address in binary
  // form and not as a name.
  auto address = asio::ip::make_address(host, ec);
  if (ec && proxy.scheme == proxy::Scheme::socks5h) {
    // The length travels in a single byte. "example.com" becomes 03 0B followed by its 11
    // characters, with no terminator.
    if (host.size() > 255) co_return std::unexpected(std::string("host name too long for SOCKS5"));
    Bytes bytes{k_domain, static_cast<unsigned char>(host.size())};
    append(bytes, host);
    co_return bytes;
  }
  if (ec) {
    // Plain socks5 with a host name: the name is looked up locally and the proxy sees only an
    // address.
    auto endpoints = co_await resolve(host, port);
    if (!endpoints) co_return std::unexpected("cannot resolve " + host + ": " + endpoints.error().text());
    if (endpoints->empty()) co_return std::unexpected("cannot resolve " + host + ": no address");
    // Just the first endpoint is used; if the proxy cannot reach it, the others are not tried.
    address = endpoints->front().address();
  }
  if (address.is_v4()) {
    const auto raw = address.to_v4().to_bytes();
    Bytes bytes{k_ipv4};
    append(bytes, raw);
    co_return bytes;
  }
  const auto raw = address.to_v6().to_bytes();
  Bytes bytes{k_ipv6};
  append(bytes, raw);
  co_return bytes;
}

asio::awaitable<std::expected<void, std::string>> authenticate(tcp::socket& socket, const proxy::ProxyUrl& proxy) {
  const std::string& user = *proxy.user;
  if (user.size() > 255 || proxy.password.size() > 255) {
    co_return std::unexpected(std::string("user name or password too long for SOCKS5"));
  }
  Bytes request{0x01, static_cast<unsigned char>(user.size())};
  append(request, user);
  request.push_back(static_cast<unsigned char>(proxy.password.size()));
  append(request, proxy.password);
  if (auto sent = co_await send(socket, request); !sent) co_return sent;
  auto status = co_await receive(socket, 2);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if ((*status)[0] != 0x01) {
    co_return std::unexpected("sent an authentication reply of unknown version " + std::to_string((*status)[0]));
  }
  if ((*status)[1] != 0x00) co_return std::unexpected(std::string("refused the user name and password"));
  co_return std::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> socks5_connect(tcp::socket& socket, const proxy::ProxyUrl& proxy,
                                                                 const std::string& host, std::uint16_t port) {
  Bytes greeting{k_version, 1, k_no_auth};
  if (proxy.user) greeting = {k_version, 2, k_no_auth, k_user_password};
  if (auto sent = co_await send(socket, greeting); !sent) co_return sent;
  auto choice = co_await receive(socket, 2);
  if (!choice) co_return std::unexpected(std::move(choice.error()));
  if ((*choice)[0] != k_version) co_return std::unexpected(std::string("is not a SOCKS5 server"));
  if ((*choice)[1] == k_user_password && proxy.user) {
    if (auto authenticated = co_await authenticate(socket, proxy); !authenticated) co_return authenticated;
  } else if ((*choice)[1] != k_no_auth) {
    co_return std::unexpected(std::string((*choice)[1] == k_no_acceptable
                                              ? "accepts none of the offered authentication methods"
                                              : "chose an authentication method that was not offered"));
  }

  auto address = co_await target_address(proxy, host, port);
  if (!address) co_return std::unexpected(std::move(address.error()));
  Bytes request{k_version, k_connect, 0x00};
  append(request, *address);
  request.push_back(static_cast<unsigned char>(port >> 8));
  request.push_back(static_cast<unsigned char>(port & 0xFF));
  if (auto sent = co_await send(socket, request); !sent) co_return sent;

  auto head = co_await receive(socket, 5);  // version, reply, reserved, address type, first address byte
  if (!head) co_return std::unexpected(std::move(head.error()));
  if ((*head)[0] != k_version) {
    co_return std::unexpected("sent a CONNECT reply of version " + std::to_string((*head)[0]) + ", not SOCKS5");
  }
  if ((*head)[1] != 0x00) {
    co_return std::unexpected("refused the connection to " + host + ":" + std::to_string(port) + ": " +
                              reply_text((*head)[1]) + " (reply " + std::to_string((*head)[1]) + ")");
  }
  // The bound address that follows is of no use to us, but must be read off the stream.
  size_t rest = 0;
  switch ((*head)[3]) {
    case k_ipv4: rest = 4 - 1 + 2; break;
    case k_ipv6: rest = 16 - 1 + 2; break;
    case k_domain: rest = size_t{(*head)[4]} + 2; break;
    default: co_return std::unexpected(std::string("sent a reply with an unknown address type"));
  }
  auto bound = co_await receive(socket, rest);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  co_return std::expected<void, std::string>{};
}

}  // namespace dravik_lib::client
