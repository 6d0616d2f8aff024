// The admin address's routes, its listener and its once-a-second sampler.
#include "zelvane_cli/observe/admin_server.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>

#include "zelvane_cli/observe/status_page.hpp"
#include "zelvane_core/async.hpp"

namespace zelvane_cli::observe {

namespace asio = boost::asio;
namespace hs = zelvane_core::http_server;
using asio::ip::tcp;

namespace {

// Headers on every answer: nothing here is for caching or for other origins.
void common_headers(hs::Reply& reply) {
  reply.headers.emplace_back("Cache-Control", "no-store");
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  reply.headers.emplace_back("Referrer-Policy", "no-referrer");
}

asio::awaitable<void> sample_every_second(std::weak_ptr<Observatory> weak, std::shared_ptr<asio::steady_timer> timer) {
  for (;;) {
    timer->expires_after(std::chrono::seconds(1));
    auto [ec] = co_await timer->async_wait(zelvane_core::async::use_nothrow);
    if (ec) co_return;  // stopped
    auto observatory = weak.lock();
    if (!observatory) co_return;
    observatory->sample();
  }
}

}  // namespace

std::expected<AdminAddress, std::string> parse_admin_address(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return std::unexpected(fmt::format("invalid metrics address '{}': expected ADDR:PORT", text));
  }
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return std::unexpected(fmt::format("invalid metrics address '{}': write an IPv6 address as [ADDR]:PORT", text));
  }
  const std::string port_text = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return std::unexpected(fmt::format("invalid metrics address '{}': the port must be 0..65535", text));
  }
  boost::system::error_code bad;
  asio::ip::make_address(host, bad);
  if (bad) return std::unexpected(fmt::format("invalid metrics address '{}': '{}' is not an IP address", text, host));
  return AdminAddress{std::move(host), static_cast<std::uint16_t>(port)};
}

hs::Limits admin_limits(std::chrono::milliseconds io_timeout) {
  hs::Limits limits;
  limits.max_body = 0;  // a GET has no body
  limits.max_header = 8 * 1024;
  limits.max_fields = 64;
  limits.io_timeout = io_timeout;
  limits.max_connections = 64;
  return limits;
}

hs::Reply answer(Observatory& observatory, const hs::Request& request) {
  hs::Reply reply;
  if (request.method != "GET" && request.method != "HEAD") {
    reply = hs::Reply::text(405, "only GET and HEAD are served here\n");
    reply.headers.emplace_back("Allow", "GET, HEAD");
  } else if (const auto path = request.path(); path == "/metrics") {
    reply = {200, {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}}, observatory.metrics_text()};
  } else if (path == "/healthz") {
    reply = hs::Reply::text(200, "ok\n");
  } else if (path == "/ready") {
    const auto missing = observatory.not_ready();
    reply = missing.empty() ? hs::Reply::text(200, "ok\n") : hs::Reply::text(503, missing);
  } else if (path == "/api/tunnels") {
    reply = hs::Reply::json(200, observatory.tunnels_json());
  } else if (path == "/" || path == "/index.html") {
    std::vector<TunnelView> views;
    for (const auto& watch : observatory.tunnels()) views.push_back(watch->view());
    auto page = status_page(views, make_nonce());
    reply = hs::Reply::html(200, std::move(page.html));
    reply.headers.emplace_back("Content-Security-Policy", std::move(page.content_security_policy));
    reply.headers.emplace_back("X-Frame-Options", "DENY");
  } else {
    reply = hs::Reply::text(404, "not found\n");
  }
  common_headers(reply);
  return reply;
}

std::expected<tcp::endpoint, std::string> start_admin_server(asio::any_io_executor executor,
                                                             const AdminAddress& address,
                                                             std::shared_ptr<Observatory> observatory,
                                                             hs::Limits limits) {
  auto acceptor = hs::listen_on(executor, address.host, address.port);
  if (!acceptor) return std::unexpected(acceptor.error());
  boost::system::error_code ec;
  const auto bound = acceptor->local_endpoint(ec);
  if (ec) return std::unexpected("cannot read the bound port: " + ec.message());
  auto handler = std::make_shared<const hs::Handler>(
      [observatory](hs::Request request) -> asio::awaitable<hs::Reply> { co_return answer(*observatory, request); });
  hs::Settings settings;
  settings.limits = limits;
  settings.server_name = "zelvane";
  auto stop_accepting = hs::serve(std::move(*acceptor), std::move(handler), std::move(settings));
  auto timer = std::make_shared<asio::steady_timer>(executor);
  asio::co_spawn(executor, sample_every_second(observatory, timer), asio::detached);
  observatory->on_stop([stop_accepting, timer] {
    stop_accepting();
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  });
  return bound;
}

std::string bound_lines(const tcp::endpoint& endpoint, std::string& warning) {
  const auto ip = endpoint.address();
  const std::string host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
  warning.clear();
  if (!ip.is_loopback()) {
    warning = fmt::format("Warning: the metrics address {}:{} is not a loopback address; other machines can reach it\n",
                          host, endpoint.port());
  }
  return fmt::format("Metrics on http://{}:{}/\n", host, endpoint.port());
}

}  // namespace zelvane_cli::observe
