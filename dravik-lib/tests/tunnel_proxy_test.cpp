// Client::connect through a proxy that the test plays itself: the exact
// CONNECT request, SOCKS5 answers a real server would rarely give, and the
// connect deadline covering a proxy that never finishes its exchange.
#include <gtest/gtest.h>

#include "dravik_lib/client.hpp"
#include "dravik_lib/proxy.hpp"
#include "tunnel_test/tunnel_fixture.hpp"

using namespace tunnel_test;
using dravik_lib::client::Options;
using dravik_lib::error::Cause;

namespace {

// The proxy comes as the --proxy flag would give it; no environment counts.
std::future<std::optional<dravik_lib::error::Result<Client>>> start_connect(Runtime& runtime, const Pki& pki,
                                                                            const std::string& proxy,
                                                                            std::chrono::milliseconds limit = 10s,
                                                                            const std::string& server = "127.0.0.1") {
  Options options;
  auto dial =
      dravik_lib::proxy::dialer_for(proxy, server, [](const std::string&) { return std::optional<std::string>(); });
  if (!dial) throw std::runtime_error(dial.error().display());
  options.dial = std::move(*dial);
  options.connect_timeout = limit;
  return runtime.start(Client::connect(pki.config(server, 3000, k_domain, {}, 0, std::move(options))));
}

}  // namespace

TEST(TunnelProxy, ConnectRequestNamesTheServerAndCarriesBasicAuthorisation) {
  Pki pki;
  pki.provision(k_domain);
  Runtime runtime;
  struct Case {
    const char* server;       // the tunnel host as the user gives it
    const char* target;       // host:port in the request
    const char* credentials;  // in the proxy URL
    const char* authorisation;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:8443", "ann%40corp:p%3Aw@", "Proxy-Authorization: Basic YW5uQGNvcnA6cDp3\r\n"},
      {"[::1]", "[::1]:8443", "", ""},
      {"::1", "[::1]:8443", "ann@", "Proxy-Authorization: Basic YW5uOg==\r\n"},  // "ann:"
      {"tunnel.example", "tunnel.example:8443", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    Listener proxy;
    const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port());
    auto client = start_connect(runtime, pki,
                                "http://" + std::string(c.credentials) + "127.0.0.1:" + std::to_string(proxy.port()),
                                10s, c.server);
    auto connection = proxy.accept();
    ASSERT_TRUE(connection);
    const std::string expected =
        "CONNECT " + std::string(c.target) + " HTTP/1.1\r\nHost: " + c.target + "\r\n" + c.authorisation + "\r\n";
    EXPECT_EQ(connection->receive(expected.size()), expected);
    connection->send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n");
    auto result = client.get();
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().display(), "An unexpected error occurred: TCP connect error: proxy " + url +
                                             " refused CONNECT to " + c.target +
                                             ": HTTP/1.1 407 Proxy Authentication Required");
    EXPECT_EQ(result->error().cause(), Cause::proxy_refused);
    EXPECT_EQ(result->error().http_status(), 407);
    EXPECT_TRUE(result->error().proxy_denied());
  }
}

TEST(TunnelProxy, UnusableProxyAnswersAreNamed) {
  Pki pki;
  pki.provision(k_domain);
  Runtime runtime;
  struct Case {
    const char* scheme;
    std::string greeting_reply;  // what the proxy sends after reading the client's first bytes
    const char* text;            // after "proxy URL "
  };
  const Case cases[] = {
      {"http", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "answered CONNECT with something other than HTTP: SSH-2.0-OpenSSH_9.2"},
      {"http", "HTTP/1.1 200 OK\r\n\r\nextra", "sent data after its answer to CONNECT"},
      {"http", "", "closed the connection without answering CONNECT"},
      {"socks5", std::string("\x05\xFF", 2), "accepts none of the offered authentication methods"},
      {"socks5", std::string("\x04\x00", 2), "is not a SOCKS5 server"},
      {"socks5h", std::string("\x05\x00\x05\x05\x00\x01\x7f", 7),
       "refused the connection to 127.0.0.1:8443: connection refused (reply 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + " " + c.text);
    Listener proxy;
    const std::string url = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(proxy.port());
    auto client = start_connect(runtime, pki, url);
    auto connection = proxy.accept();
    ASSERT_TRUE(connection);
    connection->receive(3, 1000ms);  // the start of CONNECT or of the SOCKS greeting
    connection->send(c.greeting_reply);
    connection->receive(1024, 200ms);  // the rest of the request, if the client sends one
    connection->shutdown_send();
    auto result = client.get();
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().display(),
              "An unexpected error occurred: TCP connect error: proxy " + url + " " + c.text);
  }
}

TEST(TunnelProxy, ProxyThatNeverFinishesItsExchangeHitsTheConnectDeadline) {
  Pki pki;
  pki.provision(k_domain);
  Runtime runtime;
  for (const char* scheme : {"http", "socks5", "socks5h"}) {
    SCOPED_TRACE(scheme);
    Listener silent;  // the kernel completes the TCP handshake; nobody ever answers
    auto client =
        start_connect(runtime, pki, std::string(scheme) + "://127.0.0.1:" + std::to_string(silent.port()), 300ms);
    auto result = client.get();
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().display(), "An unexpected error occurred: TCP connect error: deadline has elapsed");
    EXPECT_EQ(result->error().cause(), Cause::timeout);
  }
}
