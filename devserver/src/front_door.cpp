// The public HTTP front door: reads a request head, picks the tunnel of the
// Host name from the tunnel registry and joins the visitor to its public port,
// within the visitor caps and the idle limit of the options.
#include "devserver/front_door.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cstdio>

#include "devserver/listen.hpp"
#include "devserver/log_text.hpp"
#include "devserver/tunnel_registry.hpp"
#include "devserver/visitor_caps.hpp"
#include "dravik_lib/shared/proxy.hpp"
#include "dravik_lib/shared/tcp_liveness.hpp"
#include "zelvane_core/async.hpp"
#include "zelvane_core/async_deadline.hpp"
#include "zelvane_core/authority.hpp"
#include "zelvane_core/text.hpp"

namespace devserver {
namespace asio = boost::asio;
using asio::ip::tcp;
using zelvane_core::async::use_nothrow;

namespace {

// A request head larger than this is refused.
constexpr std::size_t k_max_head = 16 * 1024;

// What every visitor shares: the devserver's state and the visitor counts.
struct FrontDoor {
  Services services;
  // Held by pointer so that admit can be called through the const FrontDoor the visitors share;
  // constness of the door does not extend to what the pointer refers to.
  std::shared_ptr<VisitorCaps> caps;
};

void log_line(const std::string& text) {
  std::fputs(("front door: " + text + "\n").c_str(), stderr);
}

using zelvane_core::text::to_lower;

// Blanks and tabs go from both ends, a carriage return only from the back. Text made up of blanks
// and tabs gives an empty string.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

// A short plain-text answer; the connection ends after it.
std::string text_reply(int status, std::string_view reason, const std::string& text) {
  // Content-Length is the size of text in bytes, so text has to be passed exactly as it is sent.
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n"
      "Server: zelvane-devserver\r\n\r\n{}",
      status, reason, text.size(), text);
}

// The reply is taken by value so that its bytes live in this coroutine's frame until the write has
// finished; a reference to a temporary could dangle.
asio::awaitable<void> answer(tcp::socket& socket, std::string reply) {
  co_await asio::async_write(socket, asio::buffer(reply), use_nothrow);
  boost::system::error_code ec;
  // Ends only the sending direction, which tells the visitor that the answer is complete. Errors
  // are dropped because the connection is over either way.
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

// A visitor's end, for the log: why its join ended, if not cleanly.
std::string join_end_text(const dravik_lib::error::Result<void>& result, const Options& options) {
  if (result) return "closed";
  if (result.error().cause() == dravik_lib::error::Cause::timeout) {
    if (result.error().core().kind() == zelvane_core::error::Error::Kind::Timeout) {
      return fmt::format("closed after {}s without a byte either way", options.visitor_idle_timeout_s);
    }
    // The join's least-rate rule: the text names the bytes and the time.
    return fmt::format("closed for sending too slowly: {} (--visitor-min-rate {}, --visitor-min-rate-grace {}s)",
                       result.error().core().payload_text(), options.visitor_min_rate,
                       options.visitor_min_rate_grace_s);
  }
  return "closed: " + result.error().display();
}

asio::awaitable<void> serve_visitor(tcp::socket visitor, std::shared_ptr<const FrontDoor> door) {
  const Services* services = &door->services;
  // Counted from accept: visitors that never finish a request head take
  // their place in --max-visitors too.
  auto arriving = door->caps->admit_arriving();
  if (!arriving) {
    const std::size_t cap = services->options.max_visitors;
    log_line(fmt::format("visitor refused before its request -> 503 ({} visitors in all already)", cap));
    co_await answer(visitor, text_reply(503, "Service Unavailable",
                                        fmt::format("This server already carries {} visitors, the most it allows at "
                                                    "once (--max-visitors). Try again shortly.\n",
                                                    cap)));
    co_return;
  }
  // The whole request head must arrive within the head limit and within the
  // idle limit, however slowly its bytes trickle in.
  std::string head;
  auto read = co_await zelvane_core::async::with_deadline(
      asio::async_read_until(visitor, asio::dynamic_buffer(head, k_max_head), "\r\n\r\n", use_nothrow),
      std::min(seconds_duration(services->options.timings.request_head_timeout_s),
               seconds_duration(services->options.visitor_idle_timeout_s)));
  if (!read) co_return;  // the visitor sent nothing usable in time
  const auto [read_ec, head_size] = *read;
  if (read_ec == asio::error::not_found) {
    co_await answer(visitor, text_reply(431, "Request Header Fields Too Large", "Request head too large.\n"));
    co_return;
  }
  if (read_ec) co_return;
  // Both come from the visitor: escaped before they reach the log.
  const auto request_line = log_escape(std::string_view(head).substr(0, head.find("\r\n")));
  const auto host = host_of_request_head(std::string_view(head).substr(0, head_size));
  const auto logged_host = host ? log_escape(*host) : std::string();
  if (!host) {
    log_line(request_line + " -> 400 (no Host)");
    co_await answer(visitor, text_reply(400, "Bad Request", "The request has no Host header.\n"));
    co_return;
  }
  const auto port = services->tunnels->port_for(*host);
  if (!port) {
    log_line(fmt::format("{} {} -> 502 (no tunnel)", logged_host, request_line));
    co_await answer(
        visitor,
        text_reply(502, "Bad Gateway",
                   fmt::format("No tunnel is up for {}. Start one with: zelvane mirror -p PORT {}\n", *host, *host)));
    co_return;
  }
  arriving.reset();  // counted again just below, now for its tunnel
  auto admitted = door->caps->admit(*host);
  if (const auto* full = std::get_if<VisitorCaps::TunnelFull>(&admitted)) {
    log_line(fmt::format("{} {} -> 503 ({} visitors for this tunnel already)", logged_host, request_line, full->cap));
    co_await answer(visitor,
                    text_reply(503, "Service Unavailable",
                               fmt::format("The tunnel for {} already carries {} visitors, the most this server allows "
                                           "at once per tunnel (--max-visitors-per-tunnel). Try again shortly.\n",
                                           *host, full->cap)));
    co_return;
  }
  if (const auto* full = std::get_if<VisitorCaps::AllFull>(&admitted)) {
    log_line(fmt::format("{} {} -> 503 ({} visitors in all already)", logged_host, request_line, full->cap));
    co_await answer(visitor, text_reply(503, "Service Unavailable",
                                        fmt::format("This server already carries {} visitors, the most it allows at "
                                                    "once (--max-visitors). Try again shortly.\n",
                                                    full->cap)));
    co_return;
  }
  boost::system::error_code ec;
  const tcp::endpoint target(asio::ip::make_address(services->options.tunnel_address, ec), *port);
  tcp::socket upstream(visitor.get_executor());
  auto [connect_ec] = co_await upstream.async_connect(target, use_nothrow);
  if (ec || connect_ec) {
    log_line(fmt::format("{} {} -> 502 (tunnel port {} refused)", logged_host, request_line, *port));
    co_await answer(visitor,
                    text_reply(502, "Bad Gateway", fmt::format("The tunnel for {} is not answering.\n", *host)));
    co_return;
  }
  log_line(fmt::format("{} {} -> tunnel port {}", logged_host, request_line, *port));
  auto [write_ec, written] = co_await asio::async_write(upstream, asio::buffer(head), use_nothrow);
  if (write_ec) co_return;
  // The join runs on its own once started: this coroutine's frame, the head
  // and its timer are freed while the visitor stays joined.
  const dravik_lib::shared::Keepalive keepalive = services->options.timings.keepalive();
  dravik_lib::shared::apply_keepalive(visitor.native_handle(), keepalive);
  dravik_lib::shared::apply_keepalive(upstream.native_handle(), keepalive);
  dravik_lib::shared::ProxyLimits limits{
      .idle = seconds_duration(services->options.visitor_idle_timeout_s),
      .dead_peer = keepalive.bound(),
      .local_min_rate = {.bytes_per_second = services->options.visitor_min_rate,
                         .grace = seconds_duration(services->options.visitor_min_rate_grace_s)}};
  const auto executor = co_await asio::this_coro::executor;
  auto on_end = [slot = std::move(std::get<VisitorCaps::Slot>(admitted)), logged_host, port = *port,
                 door](dravik_lib::error::Result<void> result) {
    if (!result) {
      log_line(fmt::format("{} tunnel port {}: visitor {}", logged_host, port,
                           join_end_text(result, door->services.options)));
    }
  };
  // Bound to a stop signal of its own: a stop past the grace ends it.
  dravik_lib::shared::async_proxy(
      std::move(visitor), std::move(upstream), limits,
      door->services.tasks.connections->bind(executor, asio::bind_executor(executor, std::move(on_end))));
}

}  // namespace

std::optional<std::string> host_of_request_head(std::string_view head) {
  std::size_t line_start = head.find("\r\n");
  while (line_start != std::string_view::npos) {
    line_start += 2;
    const auto line_end = head.find("\r\n", line_start);
    const auto line = head.substr(line_start, line_end == std::string_view::npos ? head.npos : line_end - line_start);
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && to_lower(trim(line.substr(0, colon))) == "host") {
      const std::string value = to_lower(trim(line.substr(colon + 1)));
      const auto parts = zelvane_core::authority::split(value);
      if (!parts || parts->userinfo) return std::nullopt;
      // An IPv6 literal is routed as written, in brackets.
      std::string host = parts->bracketed ? "[" + std::string(parts->host) + "]" : std::string(parts->host);
      if (host.ends_with('.')) host.pop_back();
      if (host.empty()) return std::nullopt;
      return host;
    }
    line_start = line_end;
  }
  return std::nullopt;
}

std::expected<std::uint16_t, std::string> start_front_door(asio::io_context& io, Services& services) {
  const auto& options = services.options;
  auto acceptor = listen_on(io, options.public_http_address, options.public_http_port);
  if (!acceptor) return std::unexpected(acceptor.error() + " (choose another with --public-http-port)");
  const auto port = acceptor->local_endpoint().port();
  // The front door only reads the shared state; a copy keeps it alive for the whole run.
  auto door = std::make_shared<const FrontDoor>(
      FrontDoor{services, std::make_shared<VisitorCaps>(options.max_visitors_per_tunnel, options.max_visitors)});
  // One strand per visitor: the two relay directions share its sockets.
  ServeConnection serve = [door](tcp::socket visitor) { return serve_visitor(std::move(visitor), door); };
  services.tasks.listeners->spawn(asio::make_strand(io), accept_connections(std::move(*acceptor), std::move(serve), {},
                                                                            services.tasks.connections));
  return port;
}

}  // namespace devserver
