// The account API client's error: what failed as a value (its kind, and the
// service's status when it answered outside 200..299), with the one message
// text every caller shows.
#pragma once

#include <optional>
#include <string>

namespace api_client::error {

class Error {
 public:
  enum class Kind {
    other,                   // not one of the kinds below
    no_config_dir,           // the per-user configuration folder cannot be determined
    not_logged_in,           // there is no credentials.json
    credentials_unreadable,  // credentials.json cannot be read
    credentials_invalid,     // credentials.json is not JSON, or not a valid session
    session_expired,         // no usable "expires", or it has passed
    missing_token,           // the token an operation needs is not in the session
    origin_mismatch,         // the session belongs to another API than the configured one
    transport,               // the request was not sent or no reply came (time limit included)
    status,                  // the service answered outside 200..299 (or refused the device code)
    invalid_reply,           // a reply that does not decode as the record it must be
    device_code_expired,     // the device code expired before the user approved it
    local_write,             // the session files could not be written
  };

  // An error of `kind` with its message; `status` is the service's status when it answered.
  static Error make(Kind kind, std::string text, std::optional<long> status = std::nullopt) {
    return Error(kind, std::move(text), status);
  }
  static Error other(std::string text) { return Error(Kind::other, std::move(text), std::nullopt); }

  Kind kind() const { return kind_; }
  // The HTTP status of the service's reply, for Kind::status.
  std::optional<long> status() const { return status_; }
  // The message, e.g. "Failed to list domains (status 404 Not Found): nope".
  const std::string& text() const { return text_; }
  // "An unexpected error occurred: " + text.
  std::string display() const { return "An unexpected error occurred: " + text_; }
  // Other("..."), the structural form every kind has always been shown in.
  std::string debug() const;

 private:
  Error(Kind kind, std::string text, std::optional<long> status)
      : kind_(kind), text_(std::move(text)), status_(status) {}
  Kind kind_;
  std::string text_;
  std::optional<long> status_;
};

}  // namespace api_client::error
