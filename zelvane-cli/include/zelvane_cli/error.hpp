// The front end's error, which wraps the errors of every other module.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "api_client/error.hpp"
#include "dravik_lib/error.hpp"
#include "mtls_utils/error.hpp"
#include "zelvane_core/domain.hpp"
#include "zelvane_core/error.hpp"
#include "zelvane_core/http.hpp"

namespace zelvane_cli::error {

class Error {
 public:
  struct Json {
    std::string text;
  };
  struct Other {
    std::string text;
  };
  // Not a failure to report but a decision to end the process with `status`:
  // the command has printed its own message already. `main` alone turns it
  // into the process exit; nothing else prints it.
  struct Exit {
    int status;
  };
  using Value = std::variant<zelvane_core::error::Error, api_client::error::Error, dravik_lib::error::Error,
                             mtls_utils::error::Error, zelvane_core::error::IoError, Json, zelvane_core::http::Error,
                             Other, Exit>;
  enum class Kind { Core, Api, Dravik, Mtls, Io, Json, Http, Other, Exit };

  // Each wrapped module error converts into its variant.
  Error(zelvane_core::error::Error e) : value_(std::move(e)) {}    // NOLINT
  Error(api_client::error::Error e) : value_(std::move(e)) {}      // NOLINT
  Error(dravik_lib::error::Error e) : value_(std::move(e)) {}      // NOLINT
  Error(mtls_utils::error::Error e) : value_(std::move(e)) {}      // NOLINT
  Error(zelvane_core::error::IoError e) : value_(std::move(e)) {}  // NOLINT
  Error(zelvane_core::http::Error e) : value_(std::move(e)) {}     // NOLINT
  // A refused domain keeps the variant its text has always been shown in: the
  // certificate rules as an mTLS utility error, the server-name rule as a
  // tunnel error ("Invalid SNI").
  Error(const zelvane_core::domain::DomainError& e);  // NOLINT

  static Error json(std::string text) { return Error(Value(Json{std::move(text)})); }
  static Error other(std::string text) { return Error(Value(Other{std::move(text)})); }
  // Ends the process with `status` once it reaches `main`, printing nothing more.
  static Error exit(int status) { return Error(Value(Exit{status})); }

  // The exit status an Exit value carries; nothing for every other variant.
  std::optional<int> exit_status() const {
    if (const auto* e = std::get_if<Exit>(&value_)) return e->status;
    return std::nullopt;
  }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Value& value() const { return value_; }

  // The display text used wherever a message embeds the error.
  std::string display() const;
  // The structural rendering of the last-resort report, e.g. Api(Other("T")).
  std::string debug() const;

 private:
  explicit Error(Value v) : value_(std::move(v)) {}
  Value value_;
};

}  // namespace zelvane_cli::error
