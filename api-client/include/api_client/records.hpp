// How the service's records are read: every api-client reader parses with the
// same limits and texts, on the core's JSON field reader.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "zelvane_core/json_fields.hpp"

namespace api_client::records {

// Nesting deeper than 128 is refused, so that no reader or writer recurses
// without bound; type errors show a number as its shortest form ("1", not "1.0").
inline constexpr zelvane_core::json_fields::Options k_options{128, zelvane_core::json_fields::TooDeep::refuse,
                                                              zelvane_core::json_fields::FloatText::shortest};

// Parses `text` as one record tree; the error is the text the commands show.
std::expected<zelvane_core::json_fields::Node, std::string> parse(std::string_view text);

// Parses `text` as one JSON value (later duplicates win).
std::expected<nlohmann::json, std::string> parse_value(std::string_view text);

}  // namespace api_client::records
