// The account operations of the real client behind ApiClientTrait.
#include "zelvane_cli/api_client_adapter.hpp"

#include "api_client/auth.hpp"
#include "api_client/domains.hpp"

namespace zelvane_cli::traits {
namespace asio = boost::asio;

// Forwards the account operations to the api_client functions over one shared client_, and wraps
// their failures in error::Error so that callers handle a single error type. Signing in takes two
// calls in order: the response of request_device_code is handed to wait_for_approval. logout and
// list_domains also need a session, and take session_ when it is set or load the stored one for
// that call.
asio::awaitable<std::expected<api_client::auth::DeviceAuthResponse, error::Error>>
ApiClientAdapter::request_device_code() {
  auto result = co_await api_client::auth::request_device_code(client_);
  if (!result) co_return std::unexpected(error::Error(std::move(result.error())));
  co_return std::move(*result);
}

asio::awaitable<std::expected<void, error::Error>> ApiClientAdapter::wait_for_approval(
    api_client::auth::DeviceAuthResponse device) {
  auto result = co_await api_client::auth::wait_for_approval(client_, std::move(device));
  if (!result) co_return std::unexpected(error::Error(std::move(result.error())));
  co_return std::expected<void, error::Error>{};
}

asio::awaitable<std::expected<api_client::auth::RevokeOutcome, error::Error>> ApiClientAdapter::logout() {
  if (session_ == nullptr) {
    // `stored` lives in the coroutine frame, so it outlasts the awaited logout that uses it, and
    // is dropped when this call ends.
    auto stored = co_await api_client::Session::load();
    auto result = co_await api_client::auth::logout(client_, stored);
    if (!result) co_return std::unexpected(error::Error(std::move(result.error())));
    co_return std::move(*result);
  }
  auto result = co_await api_client::auth::logout(client_, *session_);
  if (!result) co_return std::unexpected(error::Error(std::move(result.error())));
  co_return std::move(*result);
}

asio::awaitable<std::expected<std::vector<api_client::models::Domain>, error::Error>> ApiClientAdapter::list_domains() {
  // Without a session of its own the adapter loads one on each call, so nothing loaded here is
  // kept in session_.
  if (session_ == nullptr) {
    auto stored = co_await api_client::Session::load();
    auto result = co_await api_client::domains::list_domains(client_, stored);
    if (!result) co_return std::unexpected(error::Error(std::move(result.error())));
    co_return std::move(*result);
  }
  auto result = co_await api_client::domains::list_domains(client_, *session_);
  if (!result) co_return std::unexpected(error::Error(std::move(result.error())));
  co_return std::move(*result);
}

}  // namespace zelvane_cli::traits
