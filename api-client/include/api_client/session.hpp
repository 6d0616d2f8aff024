// The stored session: credentials.json read once, with one rule for its keys,
// and handed to every command and account operation as a value. Only this
// module knows where the file lives; the tokens are wiped when the value ends.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api_client/error.hpp"
#include "api_client/stored_creds.hpp"
#include "zelvane_core/error.hpp"

namespace api_client::session {

// The spellings of the two tokens, in the order they are looked up, for every
// reader alike. The access token is given under exactly one of them (two at
// once are refused as a duplicate); for the refresh token the first spelling
// present decides, so that files carrying both keep working everywhere.
inline constexpr std::array<std::string_view, 3> k_access_token_keys{"access_token", "accessToken", "token"};
inline constexpr std::array<std::string_view, 2> k_refresh_token_keys{"refresh_token", "refreshToken"};

class Session {
 public:
  enum class State {
    no_config_dir,  // the per-user configuration folder cannot be determined
    missing,        // there is no credentials.json
    unreadable,     // it exists but cannot be read
    not_json,       // it is not a JSON document
    read,           // it was read; the typed view may still refuse it
  };

  // Reads credentials.json from the application folder, on the blocking pool.
  static boost::asio::awaitable<Session> load();
  // A session read from `text` in `dir`; `text` is wiped.
  static Session from_text(std::filesystem::path dir, std::string& text);

  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  State state() const { return state_; }
  // True when credentials.json exists (readable or not): the user counts as logged in.
  bool present() const { return state_ != State::no_config_dir && state_ != State::missing; }
  // The application folder, when the configuration folder is known.
  const std::filesystem::path& dir() const { return dir_; }

  // The failure text of a session that was not read: "Could not locate config
  // directory", "Not logged in: no credentials found", "Failed to read
  // credentials: ..." or "Failed to parse credentials: ..."; nothing once it was.
  std::optional<std::string> read_failure() const;

  // The typed view, or the reason it cannot be had (read_failure(), or "Failed
  // to parse credentials: " + the typed reader's text).
  std::expected<std::reference_wrapper<const models::StoredCreds>, std::string> creds() const;

  // The local check before a tunnel: "expires" is an RFC 3339 time later than
  // `now`. Failures: read_failure(), or "Session revoked or expired".
  std::expected<void, std::string> check_current(std::chrono::system_clock::time_point now) const;

  // The refresh token by the key rule, when it is text.
  const std::optional<std::string>& refresh_token() const { return refresh_token_; }

  // The error text when this session's tokens may not go to the API at
  // `base_url`: the session belongs to the origin login recorded beside it,
  // and a session recorded without one to the built-in API address.
  std::optional<std::string> origin_refusal(std::string_view base_url) const;

 private:
  Session() = default;
  void wipe();

  State state_ = State::no_config_dir;
  std::filesystem::path dir_;
  zelvane_core::error::IoError read_error_;
  std::string json_error_;              // not_json: the JSON reader's text
  std::optional<std::string> expires_;  // a string "expires", as the session check reads it
  std::optional<std::string> refresh_token_;
  bool origin_recorded_ = false;       // "api_origin" is present
  std::optional<std::string> origin_;  // its value when it is text
  std::expected<models::StoredCreds, std::string> typed_ = std::unexpected(std::string());
};

// A failure text of `session` (from read_failure(), creds() or
// check_current()) as the module's error, with the kind its state gives.
error::Error session_error(const Session& session, std::string text);

// Repairs the application folder an earlier release may have left open
// (folders 0700, credentials.json and keys 0600, ca.pem 0644), or refuses it
// with a text naming the path when another user owns or may change a part of
// it. Every command that reads the folder calls this first.
std::expected<void, std::string> secure_app_folder();

// Removes credentials.json and ca.pem from the application folder; errors are ignored.
boost::asio::awaitable<void> remove_session_files(std::filesystem::path dir);

}  // namespace api_client::session

namespace api_client {
using session::Session;
}  // namespace api_client
