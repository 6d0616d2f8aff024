// Small helpers shared by the devserver's HTTP handlers: form and query
// decoding, bearer tokens, HTML escaping and JSON error replies.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "devserver/http_types.hpp"
#include "zelvane_core/json_fields.hpp"

namespace devserver::http_util {

// Decodes application/x-www-form-urlencoded text ("a=1&b=x%20y" or a query string).
std::map<std::string, std::string> parse_form(std::string_view text);
// The decoded query parameters of a request target.
std::map<std::string, std::string> query_of(const HttpRequest& request);
// Percent-encodes `text` for a query value.
std::string url_encode(std::string_view text);

// The token of an "Authorization: Bearer <token>" header.
std::optional<std::string> bearer_token(const HttpRequest& request);

// A JSON reply {"code": code, "message": message}.
HttpReply json_error(int status, std::string_view code, std::string_view message);

// The request body's JSON with nesting below the top level passed over, or nothing.
std::optional<zelvane_core::json_fields::Node> json_body(std::string_view body);

// Decodes a request body that is a JSON object by `fields`, a later duplicate
// key winning; nothing when the body is no JSON object.
template <class T>
std::optional<T> decode_body(const HttpRequest& request, std::span<const zelvane_core::json_fields::Field<T>> fields) {
  namespace json_fields = zelvane_core::json_fields;
  const auto body = json_body(request.body);
  if (!body) return std::nullopt;
  auto decoded = json_fields::decode<T>(*body, "Request", fields, json_fields::k_like_library);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace devserver::http_util
