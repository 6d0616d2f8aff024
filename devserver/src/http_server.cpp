// The devserver's HTTP listener: the shared server with its name and access log.
#include "devserver/http_server.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "devserver/listen.hpp"
#include "devserver/log_text.hpp"

namespace devserver {
namespace {

constexpr std::string_view k_server_name = "zelvane-devserver";

void access_log(const HttpRequest& request, int status) {
  // Only the path: queries and bodies may carry codes or tokens. Both come
  // from the visitor, so they are escaped.
  std::fputs(fmt::format("{} {} {}\n", log_escape(request.method), log_escape(request.path()), status).c_str(), stderr);
}

}  // namespace

std::expected<std::uint16_t, std::string> serve_http(boost::asio::io_context& io, const std::string& address,
                                                     std::uint16_t port, std::shared_ptr<const HttpHandler> handler,
                                                     HttpServerLimits limits,
                                                     std::shared_ptr<boost::asio::ssl::context> tls, Tasks tasks) {
  auto acceptor = listen_on(io, address, port);
  if (!acceptor) return std::unexpected(acceptor.error());
  boost::system::error_code ec;
  const auto bound = acceptor->local_endpoint(ec).port();
  if (ec) return std::unexpected("cannot read the bound port: " + ec.message());
  zelvane_core::http_server::Settings settings;
  settings.limits = limits;
  settings.server_name = std::string(k_server_name);
  settings.on_reply = access_log;
  settings.tls = std::move(tls);
  settings.listeners = std::move(tasks.listeners);
  settings.connections = std::move(tasks.connections);
  zelvane_core::http_server::serve(std::move(*acceptor), std::move(handler), std::move(settings));
  return bound;
}

}  // namespace devserver
