// The devserver's HTTP server: account state, routing of every path, the
// release feed and the fault switches that override normal answers.
#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "devserver/account_api.hpp"
#include "devserver/components.hpp"
#include "devserver/http_server.hpp"
#include "devserver/http_util.hpp"
#include "zelvane_core/async.hpp"
#include "zelvane_core/async_net.hpp"
#include "zelvane_core/files.hpp"

namespace devserver {
namespace asio = boost::asio;

namespace {

constexpr std::string_view k_release_prefix = "/repos/";
constexpr std::string_view k_state_file = "sessions.json";

// The fault switch for this path, if any (matched on the path's end).
const Faults::HttpOverride* fault_for(const Faults& faults, const std::string& path) {
  for (const auto& fault : faults.http) {
    // Matching the end lets "/token" stand for "/api/v1/token". The first switch that matches
    // wins, so a longer path has to come before a shorter one that is its ending.
    if (path.ends_with(fault.path)) return &fault;
  }
  return nullptr;
}

asio::awaitable<HttpReply> fault_reply(Faults::HttpOverride fault) {
  if (fault.delay_ms > 0) {
    zelvane_core::async::steady_timer delay(co_await asio::this_coro::executor,
                                            std::chrono::milliseconds(fault.delay_ms));
    co_await delay.async_wait();
  }
  const bool is_json = !fault.body.empty() && http_util::json_body(fault.body).has_value();
  co_return is_json ? HttpReply::json(fault.status, fault.body) : HttpReply::text(fault.status, fault.body);
}

// Paths under k_release_prefix belong to the release feed alone: if it has no answer, the reply is
// a 404 and the account handlers are not tried.
HttpReply route(const HttpRequest& request, const ApiContext& context) {
  if (request.path().starts_with(k_release_prefix)) {
    auto release = handle_release_request(request, *context.services);
    return release ? *release : http_util::json_error(404, "NOT_FOUND", "no such release resource");
  }
  for (auto handle : {handle_account_request, handle_approval_request, handle_issuance_request}) {
    // An empty result means that the path is not the handler's, so the next one is asked. Errors
    // such as 401 or 405 are replies and end the search.
    if (auto reply = handle(request, context)) return *reply;
  }
  return http_util::json_error(404, "NOT_FOUND", "no such resource");
}

// Both parameters are taken by value, so they live in the coroutine's frame while a fault is being
// delayed. A matching fault replaces the normal answer completely: route is not called and no
// account state changes.
asio::awaitable<HttpReply> answer(std::shared_ptr<const ApiContext> context, HttpRequest request) {
  if (const auto* fault = fault_for(context->services->options.faults, request.path())) {
    co_return co_await fault_reply(*fault);
  }
  co_return route(request, *context);
}

// The TLS context of the API when it is served over https: the given files, or
// a certificate from the devserver's own CA naming the listening address.
std::expected<std::shared_ptr<asio::ssl::context>, std::string> https_context(const Services& services) {
  const auto& options = services.options;
  // A null context is a success here, not an error: serve_http takes it to mean plain HTTP.
  if (!options.https) return nullptr;
  // Both files are needed; otherwise the certificate comes from the devserver's CA.
  if (options.tls_cert && options.tls_key) {
    auto cert = zelvane_core::files::read_file(*options.tls_cert);
    if (!cert) return std::unexpected("cannot read " + options.tls_cert->string() + ": " + cert.error().text());
    auto key = zelvane_core::files::read_file(*options.tls_key);
    if (!key) return std::unexpected("cannot read " + options.tls_key->string() + ": " + key.error().text());
    return make_https_context(*cert, *key);
  }
  auto identity = services.ca->issue_server_identity({options.http_address});
  if (!identity) return std::unexpected("cannot issue the HTTPS certificate: " + identity.error());
  // The server certificate has to come first and its issuer after it, because the chain is loaded
  // in that order and the first entry is the one matched with the key.
  return make_https_context(identity->cert_pem + services.ca->cert_pem(), identity->key_pem);
}

}  // namespace

std::expected<std::uint16_t, std::string> start_http(asio::io_context& io, Services& services) {
  AccountState::Settings settings;
  settings.state_file = services.options.data_dir / k_state_file;
  settings.device_code_ttl = std::chrono::seconds(services.options.device_code_ttl_s);
  settings.token_ttl = std::chrono::seconds(services.options.token_ttl_s);
  settings.max_pending_codes = services.options.max_pending_codes;
  settings.max_pending_codes_per_address = services.options.max_pending_codes_per_address;
  if (services.options.auto_approve && !services.config.accounts.empty()) {
    settings.auto_approve_account = services.config.accounts.front().id;
  }
  auto accounts = AccountState::open(settings);
  if (!accounts) return std::unexpected(accounts.error());
  services.accounts = *accounts;

  // The URLs handed to clients need the bound port; the context is completed
  // below, before the io_context runs any handler.
  auto context = std::make_shared<ApiContext>();
  context->services = &services;
  context->accounts = services.accounts;
  auto handler = std::make_shared<const HttpHandler>(
      [context](HttpRequest request) { return answer(context, std::move(request)); });
  auto tls = https_context(services);
  if (!tls) return std::unexpected(tls.error());
  auto port =
      serve_http(io, services.options.http_address, services.options.http_port, handler, {}, *tls, services.tasks);
  if (!port) return std::unexpected(port.error());
  const auto& host = services.options.http_address;
  const char* scheme = services.options.https ? "https" : "http";
  context->base_url = host.find(':') == std::string::npos ? fmt::format("{}://{}:{}", scheme, host, *port)
                                                          : fmt::format("{}://[{}]:{}", scheme, host, *port);
  return *port;
}

}  // namespace devserver
