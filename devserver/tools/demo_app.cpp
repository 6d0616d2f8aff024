// zelvane-demo-app: a tiny local web app to publish with `zelvane mirror`.
// It answers every GET with a small page that names the request it saw.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>

#include "zelvane_core/async.hpp"

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using zelvane_core::async::use_nothrow;

constexpr std::string_view k_greeting = "Hello from zelvane-demo-app";

std::string escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

http::response<http::string_body> page_for(const http::request<http::string_body>& request) {
  const auto host = request[http::field::host];
  http::response<http::string_body> response{http::status::ok, request.version()};
  response.set(http::field::server, "zelvane-demo-app");
  response.set(http::field::content_type, "text/html; charset=utf-8");
  response.body() = fmt::format(
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>{0}</title></head>\n"
      "<body><h1>{0}</h1><p>You asked for <code>{1}</code> on host <code>{2}</code>.</p></body></html>\n",
      k_greeting, escape(request.target()), escape(host));
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  return response;
}

asio::awaitable<void> serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    auto [read_ec, n] = co_await http::async_read(stream, buffer, request, use_nothrow);
    if (read_ec) break;
    std::fprintf(stderr, "demo app: %s %s\n", std::string(request.method_string()).c_str(),
                 std::string(request.target()).c_str());
    auto response = page_for(request);
    auto [write_ec, written] = co_await http::async_write(stream, response, use_nothrow);
    if (write_ec || !response.keep_alive()) break;
  }
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
    if (ec) co_return;
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"zelvane-demo-app: a tiny local web app to publish with `zelvane mirror`."};
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  app.add_option("--address", address, "Address to listen on")->capture_default_str();
  app.add_option("-p,--port", port, "Port to listen on (0 = any free port)")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  asio::io_context io;
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address(address, ec), port);
  if (ec) {
    std::fprintf(stderr, "zelvane-demo-app: invalid address %s\n", address.c_str());
    return 2;
  }
  tcp::acceptor acceptor(io);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "zelvane-demo-app: cannot listen on %s:%u: %s\n", address.c_str(), port, ec.message().c_str());
    return 1;
  }
  const auto bound = acceptor.local_endpoint().port();
  asio::co_spawn(io, accept_loop(std::move(acceptor)), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](auto, auto) { io.stop(); });
  std::printf("zelvane-demo-app listening on http://%s:%u/\n", address.c_str(), static_cast<unsigned>(bound));
  std::fflush(stdout);
  io.run();
  return 0;
}
