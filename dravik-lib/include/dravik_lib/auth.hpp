// Challenge authentication with a shared secret: the answer to a challenge is
// the lowercase hex HMAC-SHA-256, keyed by SHA-256(secret), of the challenge
// UUID's 16 bytes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "dravik_lib/error.hpp"
#include "dravik_lib/shared/delimited.hpp"
#include "dravik_lib/shared/uuid.hpp"

namespace dravik_lib::auth {

// The text of a failed client handshake (first message not a challenge).
inline constexpr std::string_view k_expected_challenge =
    "expected authentication challenge, but no secret was required";

class Authenticator {
 public:
  // Derives the key from `secret`; the secret itself is not kept.
  explicit Authenticator(std::string_view secret);

  // 64 lowercase hex characters: HMAC-SHA-256(key, challenge bytes).
  std::string answer(const shared::Uuid& challenge) const;

  // True when `candidate` is the answer to `challenge` (compared in constant time).
  bool verify(const shared::Uuid& challenge, std::string_view candidate) const;

  // The client side of the exchange: awaits a Challenge (reply limit) and
  // sends its answer, without waiting for a verdict.
  template <class Stream>
  boost::asio::awaitable<error::Result<void>> client_handshake(shared::Delimited<Stream>& stream) const {
    auto message = co_await stream.recv_timeout();
    if (!message) co_return std::unexpected(std::move(message.error()));
    const auto* challenge = *message ? std::get_if<shared::server_message::Challenge>(&**message) : nullptr;
    if (challenge == nullptr) {
      co_return std::unexpected(
          error::Error(zelvane_core::error::Error::other(std::string(k_expected_challenge)), error::Cause::protocol));
    }
    co_return co_await stream.send(shared::client_message::Authenticate{answer(challenge->id)});
  }

 private:
  struct State;
  std::shared_ptr<const State> state_;  // the keyed HMAC state, shared by copies
};

}  // namespace dravik_lib::auth
