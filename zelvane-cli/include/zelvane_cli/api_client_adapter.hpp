// ApiClientTrait over the real account API client: each operation awaits the
// api_client function and wraps its error as the front end's Api variant.
#pragma once

#include "api_client/client.hpp"
#include "api_client/session.hpp"
#include "zelvane_cli/traits.hpp"

namespace zelvane_cli::traits {

class ApiClientAdapter final : public ApiClientTrait {
 public:
  // Borrows `client`, which must outlive the adapter.
  explicit ApiClientAdapter(const api_client::ApiClient& client) : client_(client) {}
  // Borrows `client` and the session the command read; both must outlive the
  // adapter. logout() and list_domains() use that session instead of reading one.
  ApiClientAdapter(const api_client::ApiClient& client, const api_client::Session& session)
      : client_(client), session_(&session) {}

  // api_client::auth::request_device_code.
  boost::asio::awaitable<std::expected<api_client::auth::DeviceAuthResponse, error::Error>> request_device_code()
      override;
  // api_client::auth::wait_for_approval.
  boost::asio::awaitable<std::expected<void, error::Error>> wait_for_approval(
      api_client::auth::DeviceAuthResponse device) override;
  // api_client::auth::logout.
  boost::asio::awaitable<std::expected<api_client::auth::RevokeOutcome, error::Error>> logout() override;
  // api_client::domains::list_domains.
  boost::asio::awaitable<std::expected<std::vector<api_client::models::Domain>, error::Error>> list_domains() override;

  // The wrapped client.
  const api_client::ApiClient& client() const { return client_; }

 private:
  const api_client::ApiClient& client_;
  const api_client::Session* session_ = nullptr;
};

}  // namespace zelvane_cli::traits
