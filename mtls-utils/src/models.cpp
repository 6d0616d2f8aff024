// Strict decoding of the issuance response: both members once, as strings.
#include "mtls_utils/models.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>

namespace mtls_utils::models {
namespace {

constexpr std::string_view k_struct_name = "struct CertificateResponse";

// One member of the record with its two accepted names.
struct Field {
  std::string_view name;
  std::string_view alias;
  std::string CertificateResponse::*target;
};

constexpr std::array<Field, 2> k_fields{{
    {"clientCert", "client_cert", &CertificateResponse::client_cert},
    {"caCert", "ca_cert", &CertificateResponse::ca_cert},
}};

std::optional<size_t> field_index(std::string_view key) {
  for (size_t i = 0; i < k_fields.size(); ++i) {
    if (key == k_fields[i].name || key == k_fields[i].alias) return i;
  }
  return std::nullopt;
}

std::string type_description(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string: return "string " + value.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; keep the rest.
std::string parse_error_text(const std::string& what) {
  const auto close = what.find("] ");
  std::string text = close == std::string::npos ? what : what.substr(close + 2);
  // The parser quotes the bytes it last read: they need not be text at all.
  if (const auto quoted = text.find("; last read: "); quoted != std::string::npos) text.erase(quoted);
  return text;
}

}  // namespace

std::expected<CertificateResponse, std::string> parse_certificate_response(std::string_view text) {
  // The DOM keeps only the last of repeated keys, so repeats are caught while parsing.
  std::array<bool, k_fields.size()> seen{};
  std::optional<std::string> duplicate;
  const nlohmann::json::parser_callback_t watch_keys = [&](int depth, nlohmann::json::parse_event_t event,
                                                           nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      if (auto index = field_index(parsed.get_ref<const std::string&>())) {
        if (seen[*index] && !duplicate) duplicate = std::string(k_fields[*index].name);
        seen[*index] = true;
      }
    }
    return true;
  };
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(text.begin(), text.end(), watch_keys);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(parse_error_text(e.what()));
  }
  if (!body.is_object()) {
    return std::unexpected("invalid type: " + type_description(body) + ", expected " + std::string(k_struct_name));
  }
  if (duplicate) {
    return std::unexpected("duplicate field `" + *duplicate + "` in " + std::string(k_struct_name));
  }
  CertificateResponse response;
  for (const auto& field : k_fields) {
    auto member = body.find(std::string(field.name));
    if (member == body.end()) member = body.find(std::string(field.alias));
    if (member == body.end()) {
      return std::unexpected("missing field `" + std::string(field.name) + "` in " + std::string(k_struct_name));
    }
    if (!member->is_string()) {
      return std::unexpected("invalid type: " + type_description(*member) + ", expected a string for field `" +
                             std::string(field.name) + "` in " + std::string(k_struct_name));
    }
    response.*field.target = member->get<std::string>();
  }
  return response;
}

}  // namespace mtls_utils::models
