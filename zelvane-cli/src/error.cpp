// Display and structural renderings of the front end's error.
#include "zelvane_cli/error.hpp"

namespace zelvane_cli::error {
namespace {
// Renders the front end's error in two ways, as a message for the user and as a structural form
// that names the alternative held. Both visit the same variant with a set of lambdas merged into
// one callable, where overload resolution picks the lambda by the alternative's type. A new
// alternative therefore needs a lambda in both visitors, or the code won't compile unless an
// existing one accepts it.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
// Deduces the pack from the braced lambdas, whose types have no names to write out.
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;
}  // namespace

Error::Error(const zelvane_core::domain::DomainError& e)
    : value_(e.certificate_rule() ? Value(mtls_utils::error::Error::other(e.text))
                                  : Value(dravik_lib::error::Error(zelvane_core::error::Error::other(e.text),
                                                                   dravik_lib::error::Cause::local))) {}

// Some alternatives pass their text through unchanged, others get their origin in front; an Exit
// with status 3 reads "exit status 3".
std::string Error::display() const {
  return std::visit(overloaded{
                        [](const zelvane_core::error::Error& e) { return e.display(); },
                        [](const api_client::error::Error& e) { return "API client error: " + e.display(); },
                        [](const dravik_lib::error::Error& e) { return e.display(); },
                        [](const mtls_utils::error::Error& e) { return "mTLS utility error: " + e.display(); },
                        [](const zelvane_core::error::IoError& e) { return "I/O error: " + e.text(); },
                        [](const Json& e) { return "JSON error: " + e.text; },
                        [](const zelvane_core::http::Error& e) { return "HTTP request error: " + e.text; },
                        [](const Other& e) { return e.text; },
                        [](const Exit& e) { return "exit status " + std::to_string(e.status); },
                    },
                    value_);
}

// Nests each alternative's own debug form inside a tag, so an Exit with status 3 gives "Exit(3)".
// Json and Other hold bare text, which goes through debug_quote.
std::string Error::debug() const {
  using zelvane_core::error::debug_quote;
  return std::visit(overloaded{
                        [](const zelvane_core::error::Error& e) { return "Core(" + e.debug() + ")"; },
                        [](const api_client::error::Error& e) { return "Api(" + e.debug() + ")"; },
                        [](const dravik_lib::error::Error& e) { return "Dravik(" + e.debug() + ")"; },
                        [](const mtls_utils::error::Error& e) { return "Mtls(" + e.debug() + ")"; },
                        [](const zelvane_core::error::IoError& e) { return "Io(" + e.debug() + ")"; },
                        [](const Json& e) { return "Json(Error(" + debug_quote(e.text) + "))"; },
                        [](const zelvane_core::http::Error& e) { return "Http(" + e.debug() + ")"; },
                        [](const Other& e) { return "Other(" + debug_quote(e.text) + ")"; },
                        [](const Exit& e) { return "Exit(" + std::to_string(e.status) + ")"; },
                    },
                    value_);
}

}  // namespace zelvane_cli::error
