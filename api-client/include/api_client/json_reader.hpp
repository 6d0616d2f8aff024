// Strict JSON reading for the service's records: a document tree that keeps
// every member (duplicates included, in order) and a field-by-field decoder
// that reports missing, duplicated and mistyped fields by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace api_client::json_reader {

// Nesting deeper than this is refused, so that no reader or writer recurses without bound.
inline constexpr std::size_t k_max_depth = 128;

// One JSON value; objects keep their members in document order, duplicates included.
struct Node {
  // Declared, so that clang does not complete std::pair<std::string, Node>
  // (in `members`) while Node is still incomplete; it rejects the implicit one.
  Node() = default;
  enum class Kind { null, boolean, integer, unsigned_integer, floating, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string string;
  std::vector<Node> elements;
  std::vector<std::pair<std::string, Node>> members;
};

// Parses `text` as one JSON value into a Node tree.
std::expected<Node, std::string> parse_document(std::string_view text);

// Parses `text` as one JSON value (later duplicates win), within k_max_depth.
std::expected<nlohmann::json, std::string> parse_value(std::string_view text);

// The text of a JSON library exception without its "[json.exception...]" tag.
std::string exception_text(const nlohmann::json::exception& e);

// Short description of a value for type errors, e.g. "integer `5`", "string \"x\"".
std::string describe(const Node& node);

// Readers of single values; the error says what was found and what was expected.
std::expected<std::string, std::string> read_string(const Node& node);
std::expected<bool, std::string> read_bool(const Node& node);
std::expected<std::uint64_t, std::string> read_u64(const Node& node);
std::expected<std::uint16_t, std::string> read_u16(const Node& node);

// One field of a record: its accepted keys (the first is its name), whether it
// is required, and what to do with its value. A null value of an optional
// field counts as absent and is not passed to `read`.
struct Field {
  std::vector<std::string_view> keys;
  bool required = true;
  std::function<std::expected<void, std::string>(const Node&)> read;
};

// Places `key` in front of the location an error may already carry:
// ("user", "`email`: x") -> "`user.email`: x"; ("user", "x") -> "`user`: x".
std::string located(std::string_view key, const std::string& error);

// Decodes the object `node` field by field: unknown members are skipped, a
// field given twice fails with "duplicate field `key`", a missing required one
// with "missing field `key`", a value of the wrong kind with its reader's text.
// `record` names the record in the error for a value that is not an object.
std::expected<void, std::string> decode_object(const Node& node, std::string_view record, std::vector<Field> fields);

}  // namespace api_client::json_reader
