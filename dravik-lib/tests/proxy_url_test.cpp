// Proxy URLs, NO_PROXY rules and the order in which the proxy settings count.
#include <gtest/gtest.h>

#include <map>

#include "dravik_lib/proxy.hpp"

using dravik_lib::proxy::Scheme;
namespace proxy = dravik_lib::proxy;

TEST(ProxyUrl, ParsesWhatUsersWrite) {
  struct Case {
    const char* text;
    Scheme scheme;
    const char* host;
    std::uint16_t port;
    std::optional<std::string> user;
    const char* password;
    const char* display;
  };
  const Case cases[] = {
      {"http://proxy.lan:3128", Scheme::http, "proxy.lan", 3128, std::nullopt, "", "http://proxy.lan:3128"},
      {"proxy.lan:3128", Scheme::http, "proxy.lan", 3128, std::nullopt, "", "http://proxy.lan:3128"},
      {"HTTP://Proxy.lan", Scheme::http, "Proxy.lan", 1080, std::nullopt, "", "http://Proxy.lan:1080"},
      {"http://proxy.lan:3128/", Scheme::http, "proxy.lan", 3128, std::nullopt, "", "http://proxy.lan:3128"},
      {"http://ann:s3cret@10.0.0.1:8080", Scheme::http, "10.0.0.1", 8080, "ann", "s3cret", "http://10.0.0.1:8080"},
      {"http://ann%40corp:p%3Aw%2Fd@proxy:1", Scheme::http, "proxy", 1, "ann@corp", "p:w/d", "http://proxy:1"},
      {"http://ann:p@ss@proxy:1", Scheme::http, "proxy", 1, "ann", "p@ss", "http://proxy:1"},
      {"http://ann@proxy:1", Scheme::http, "proxy", 1, "ann", "", "http://proxy:1"},
      {"http://[::1]:3128", Scheme::http, "::1", 3128, std::nullopt, "", "http://[::1]:3128"},
      {"socks5://127.0.0.1:1080", Scheme::socks5, "127.0.0.1", 1080, std::nullopt, "", "socks5://127.0.0.1:1080"},
      {"socks5h://u:p@gw:9050", Scheme::socks5h, "gw", 9050, "u", "p", "socks5h://gw:9050"},
      // Passwords with '/', '?' or '#' unescaped: the user information ends at the last '@'.
      {"http://alice:Summer2026/Secret@proxy.lan:3128", Scheme::http, "proxy.lan", 3128, "alice", "Summer2026/Secret",
       "http://proxy.lan:3128"},
      {"http://alice:Summer2026?Secret@proxy.lan:3128", Scheme::http, "proxy.lan", 3128, "alice", "Summer2026?Secret",
       "http://proxy.lan:3128"},
      {"http://alice:Summer2026#Secret@proxy.lan:3128/", Scheme::http, "proxy.lan", 3128, "alice", "Summer2026#Secret",
       "http://proxy.lan:3128"},
      // A "://" inside the user information of a URL without a scheme is no scheme.
      {"alice:pa://ss@proxy.lan:3128", Scheme::http, "proxy.lan", 3128, "alice", "pa://ss", "http://proxy.lan:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = proxy::parse_url(c.text);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->user, c.user);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->display(), c.display);
  }
}

TEST(ProxyUrl, RefusesWhatItCannotUseWithoutEchoingThePassword) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"https://u:hunter2@proxy:443", "HTTPS proxies are not supported; use an http:// proxy URL"},
      {"socks4://u:hunter2@proxy:1080", "SOCKS4 proxies are not supported; use socks5:// or socks5h://"},
      {"ftp://u:hunter2@proxy", "unsupported proxy scheme 'ftp' (use http://, socks5:// or socks5h://)"},
      {"http://u:hunter2@:8080", "the proxy URL names no host"},
      {"http://u:hunter2@proxy:0", "invalid port for proxy host proxy (a number from 1 to 65535)"},
      {"http://u:hunter2@proxy:65536", "invalid port for proxy host proxy (a number from 1 to 65535)"},
      {"http://u:hunter2@proxy:80x", "invalid port for proxy host proxy (a number from 1 to 65535)"},
      {"http://u:hunter2%zz@proxy:80", "invalid percent escape in the user name or password for proxy proxy:80"},
      {"http://u:hunter2%4@proxy:80", "invalid percent escape in the user name or password for proxy proxy:80"},
      {"http://u:hunter2/Secret@", "the proxy URL names no host"},
      {"http://u:hunter2#Secret@proxy:x", "invalid port for proxy host proxy (a number from 1 to 65535)"},
      {"http://u:hunter2?Secret@proxy:99999/", "invalid port for proxy host proxy (a number from 1 to 65535)"},
      // A forgotten host: what would be the port may be a password, so it is never repeated.
      {"http://u:hunter2", "invalid port for proxy host u (a number from 1 to 65535)"},
      {"http://u:hunter2/x%zz@[::1]:3128", "invalid percent escape in the user name or password for proxy [::1]:3128"},
      {"http://u:hunter2@[::1:80", "unclosed '[' in the proxy host"},
      {"http://u:hunter2@[proxy]:80", "invalid IPv6 proxy address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = proxy::parse_url(c.text);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), c.error);
    EXPECT_EQ(url.error().find("hunter2"), std::string::npos);
    EXPECT_EQ(url.error().find("Secret"), std::string::npos);
  }
}

TEST(NoProxy, MatchesNamesSuffixesAddressesAndRanges) {
  struct Case {
    const char* rules;
    const char* host;
    bool bypassed;
  };
  const Case cases[] = {
      {"*", "anything.example", true},
      {"", "tunnel.example.com", false},
      {"example.com", "example.com", true},
      {"example.com", "tunnel.example.com", true},
      {".example.com", "tunnel.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil.net", false},
      {"EXAMPLE.com", "Tunnel.Example.COM.", true},
      {"other.org, example.com", "a.example.com", true},
      {"other.org example.com", "a.example.com", true},
      {"other.org,,", "a.example.com", false},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.4", false},
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"127.0.0.0/8", "127.44.0.9", true},
      {"192.168.1.0/255", "192.168.1.1", false},
      {"::1", "[::1]", true},
      {"fd00::/8", "fd12::7", true},
      {"fd00::/8", "fe80::1", false},
      {"10.0.0.0/8", "ten.example", false},
      {"example.com", "10.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rules) + " / " + c.host);
    EXPECT_EQ(proxy::bypasses(c.rules, c.host), c.bypassed);
  }
}

TEST(ProxyChoice, FlagThenHttpsProxyThenAllProxyAndNoProxyOverAll) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::optional<std::string> flag;
    Env env;
    std::optional<std::string> chosen;  // display of the chosen proxy
    const char* source;
  };
  const Case cases[] = {
      {"nothing set", std::nullopt, {}, std::nullopt, ""},
      {"flag wins", "http://flag:1", {{"HTTPS_PROXY", "http://env:2"}}, "http://flag:1", "--proxy"},
      {"empty flag turns the proxy off", "", {{"HTTPS_PROXY", "http://env:2"}}, std::nullopt, ""},
      {"lower case first",
       std::nullopt,
       {{"https_proxy", "http://low:1"}, {"HTTPS_PROXY", "http://up:2"}},
       "http://low:1",
       "https_proxy"},
      {"upper case", std::nullopt, {{"HTTPS_PROXY", "http://up:2"}}, "http://up:2", "HTTPS_PROXY"},
      {"empty value is unset",
       std::nullopt,
       {{"https_proxy", ""}, {"HTTPS_PROXY", "http://up:2"}},
       "http://up:2",
       "HTTPS_PROXY"},
      {"https before all",
       std::nullopt,
       {{"ALL_PROXY", "socks5://all:3"}, {"HTTPS_PROXY", "http://up:2"}},
       "http://up:2",
       "HTTPS_PROXY"},
      {"all_proxy", std::nullopt, {{"all_proxy", "socks5h://all:3"}}, "socks5h://all:3", "all_proxy"},
      {"ALL_PROXY", std::nullopt, {{"ALL_PROXY", "socks5://all:3"}}, "socks5://all:3", "ALL_PROXY"},
      {"http_proxy is not for TLS", std::nullopt, {{"http_proxy", "http://plain:4"}}, std::nullopt, ""},
      {"no_proxy exempts",
       std::nullopt,
       {{"HTTPS_PROXY", "http://up:2"}, {"no_proxy", "tunnel.example"}},
       std::nullopt,
       ""},
      {"NO_PROXY exempts the flag too", "http://flag:1", {{"NO_PROXY", ".example"}}, std::nullopt, ""},
      {"no_proxy for others",
       std::nullopt,
       {{"HTTPS_PROXY", "http://up:2"}, {"NO_PROXY", "other.example"}},
       "http://up:2",
       "HTTPS_PROXY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lookup = [&c](const std::string& name) -> std::optional<std::string> {
      const auto found = c.env.find(name);
      if (found == c.env.end()) return std::nullopt;
      return found->second;
    };
    const auto chosen = proxy::choose(c.flag, "tunnel.example", lookup);
    ASSERT_TRUE(chosen) << chosen.error();
    ASSERT_EQ(chosen->has_value(), c.chosen.has_value());
    if (!c.chosen) continue;
    EXPECT_EQ((*chosen)->url.display(), *c.chosen);
    EXPECT_EQ((*chosen)->source, c.source);
  }
}

TEST(ProxyChoice, AnUnusableUrlNamesWhereItCameFrom) {
  auto lookup = [](const std::string& name) -> std::optional<std::string> {
    if (name == "ALL_PROXY") return "https://u:hunter2@proxy:443";
    return std::nullopt;
  };
  const auto chosen = proxy::choose(std::nullopt, "tunnel.example", lookup);
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error(),
            "invalid proxy URL in ALL_PROXY: HTTPS proxies are not supported; use an http:// proxy URL");
}
