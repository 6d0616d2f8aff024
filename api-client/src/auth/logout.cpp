// Session revoke: ask the service to revoke the refresh token, then remove the
// local session files whatever the service answered.
#include <filesystem>

#include "api_client/auth.hpp"
#include "api_client/session.hpp"
#include "zelvane_core/async.hpp"
#include "zelvane_core/files.hpp"

namespace api_client::auth {
namespace asio = boost::asio;
using error::Error;

namespace {
constexpr std::string_view k_revoke_endpoint = "/auth/cli/revoke";

std::unexpected<Error> fail(Error::Kind kind, std::string text) {
  return std::unexpected(Error::make(kind, std::move(text)));
}

}  // namespace

asio::awaitable<std::expected<RevokeOutcome, Error>> logout(const ApiClient& client) {
  // Named before it is awaited (a GCC 12 coroutine bug destroys such temporaries twice).
  auto stored = co_await session::Session::load();
  co_return co_await logout(client, stored);
}

asio::awaitable<std::expected<RevokeOutcome, Error>> logout(const ApiClient& client, const session::Session& stored) {
  using State = session::Session::State;
  switch (stored.state()) {
    case State::no_config_dir: co_return fail(Error::Kind::no_config_dir, "Could not find config directory");
    case State::missing: co_return RevokeOutcome{.kind = RevokeOutcome::Kind::no_credentials, .status = 0, .reply = {}};
    case State::unreadable:
    case State::not_json: {
      // The reader's texts, with this operation's wording for a file that is no JSON.
      std::string failure = *stored.read_failure();
      const std::string parse_prefix = "Failed to parse credentials: ";
      if (failure.starts_with(parse_prefix))
        failure = "Invalid credentials format: " + failure.substr(parse_prefix.size());
      const auto kind =
          stored.state() == State::unreadable ? Error::Kind::credentials_unreadable : Error::Kind::credentials_invalid;
      co_return fail(kind, std::move(failure));
    }
    case State::read: break;
  }
  if (!stored.refresh_token()) co_return fail(Error::Kind::missing_token, "Missing refresh_token in credentials file");
  if (auto mismatch = stored.origin_refusal(client.base_url()))
    co_return fail(Error::Kind::origin_mismatch, std::move(*mismatch));

  nlohmann::json request = {{"refresh_token", *stored.refresh_token()}};
  auto reply = co_await client.post_json(std::string(k_revoke_endpoint), std::move(request));
  if (!reply) co_return fail(Error::Kind::transport, "Failed to revoke CLI session: " + reply.error().text);
  RevokeOutcome outcome;
  if (reply->status < 200 || reply->status > 299) {
    outcome = {.kind = RevokeOutcome::Kind::refused, .status = reply->status, .reply = client::body_text(reply->body)};
  }
  co_await session::remove_session_files(stored.dir());
  co_return outcome;
}

}  // namespace api_client::auth
