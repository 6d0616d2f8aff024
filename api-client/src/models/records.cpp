// Parsing the service's records with the api-client's limits.
#include "api_client/records.hpp"

namespace api_client::records {

// Applies one shared set of options to the core JSON parser, as a node tree or as a library value,
// and flattens its errors to text for the callers.
std::expected<zelvane_core::json_fields::Node, std::string> parse(std::string_view text) {
  auto node = zelvane_core::json_fields::parse(text, k_options);
  if (!node) return std::unexpected(node.error().text());
  return std::move(*node);
}

std::expected<nlohmann::json, std::string> parse_value(std::string_view text) {
  auto value = zelvane_core::json_fields::parse_value(text, k_options);
  if (!value) return std::unexpected(value.error().text());
  return std::move(*value);
}

}  // namespace api_client::records
