// Session revoke: ask the service to revoke the refresh token, then remove the
// local session files whatever the service answered.
#include <filesystem>

#include "api_client/auth.hpp"
#include "api_client/credentials.hpp"
#include "api_client/origin.hpp"
#include "zelvane_core/async.hpp"
#include "zelvane_core/files.hpp"

namespace api_client::auth {
namespace asio = boost::asio;
using error::Error;

namespace {
constexpr std::string_view k_revoke_endpoint = "/auth/cli/revoke";

std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error::other(std::move(text)));
}

// The refresh token: "refresh_token", or "refreshToken" only when the first is absent.
std::optional<std::string> refresh_token(const nlohmann::json& stored) {
  const auto* token = credentials::member(stored, "refresh_token");
  if (token == nullptr) token = credentials::member(stored, "refreshToken");
  if (token == nullptr || !token->is_string()) return std::nullopt;
  return token->get<std::string>();
}

}  // namespace

asio::awaitable<std::expected<RevokeOutcome, Error>> logout(const ApiClient& client) {
  auto stored_text = co_await credentials::read_credentials_text();
  using Status = credentials::ReadOutcome::Status;
  switch (stored_text.status) {
    case Status::no_config_dir: co_return fail("Could not find config directory");
    case Status::missing:
      co_return RevokeOutcome{.kind = RevokeOutcome::Kind::no_credentials, .status = 0, .reply = {}};
    case Status::unreadable: co_return fail("Failed to read credentials: " + stored_text.error.text());
    case Status::read: break;
  }
  auto stored = records::parse_value(stored_text.text);
  zelvane_core::files::secure_wipe(stored_text.text);
  if (!stored) co_return fail("Invalid credentials format: " + stored.error());
  auto token = refresh_token(*stored);
  if (!token) co_return fail("Missing refresh_token in credentials file");
  if (auto mismatch = origin::session_mismatch(*stored, client.base_url())) {
    zelvane_core::files::secure_wipe(*token);
    co_return fail(std::move(*mismatch));
  }

  const nlohmann::json request = {{"refresh_token", *token}};
  zelvane_core::files::secure_wipe(*token);
  auto reply = co_await client.post_json(std::string(k_revoke_endpoint), request);
  if (!reply) co_return fail("Failed to revoke CLI session: " + reply.error().text);
  RevokeOutcome outcome;
  if (reply->status < 200 || reply->status > 299) {
    outcome = {.kind = RevokeOutcome::Kind::refused, .status = reply->status, .reply = client::body_text(reply->body)};
  }

  auto remove_files = [dir = stored_text.dir] {
    std::error_code ignored;
    std::filesystem::remove(dir / credentials::k_credentials_file, ignored);
    std::filesystem::remove(dir / credentials::k_ca_file, ignored);
  };
  co_await zelvane_core::async::run_blocking(std::move(remove_files));
  co_return outcome;
}

}  // namespace api_client::auth
