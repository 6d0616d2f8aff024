// The document tree builder (a SAX handler of the JSON library) and the
// field-by-field record decoder.
#include "api_client/json_reader.hpp"

#include <fmt/format.h>

#include <limits>

namespace api_client::json_reader {
namespace {
using nlohmann::json;

// Parses JSON into a Node tree and reads typed values out of it with errors that name the field.
// parse_document lets the JSON library send its events to a TreeBuilder, and parse_value converts
// the same tree into a library value, so both share one depth limit and one set of messages.
// decode_object walks an object's members in document order and hands each known one to its
// field's reader, which can be one of the read functions here. Errors travel upwards as strings,
// and located puts the key in front at each level.
Node make_node(Node::Kind kind) {
  Node node;
  node.kind = kind;
  return node;
}

// Builds a Node tree from parser events, refusing nesting beyond k_max_depth.
class TreeBuilder {
 public:
  Node root;
  std::string error;

  bool null() { return add(Node{}) != nullptr; }
  bool boolean(bool value) {
    Node node = make_node(Node::Kind::boolean);
    node.boolean = value;
    return add(std::move(node)) != nullptr;
  }
  bool number_integer(json::number_integer_t value) {
    Node node = make_node(Node::Kind::integer);
    node.integer = value;
    return add(std::move(node)) != nullptr;
  }
  bool number_unsigned(json::number_unsigned_t value) {
    Node node = make_node(Node::Kind::unsigned_integer);
    node.unsigned_integer = value;
    return add(std::move(node)) != nullptr;
  }
  bool number_float(json::number_float_t value, const json::string_t&) {
    Node node = make_node(Node::Kind::floating);
    node.floating = value;
    return add(std::move(node)) != nullptr;
  }
  bool string(json::string_t& value) {
    Node node = make_node(Node::Kind::string);
    node.string = std::move(value);
    return add(std::move(node)) != nullptr;
  }
  bool binary(json::binary_t&) {
    error = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) { return open(Node::Kind::object); }
  bool key(json::string_t& name) {
    // The key waits here until the next value event, where add moves it into the parent. A nested
    // object has therefore used up its own key before its first inner key arrives.
    pending_key_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = exception_text(e);
    return false;
  }

 private:
  Node* add(Node node) {
    // With no container open, the value is the document itself, so it becomes the root.
    if (open_.empty()) {
      root = std::move(node);
      return &root;
    }
    Node* parent = open_.back();
    if (parent->kind == Node::Kind::array) {
      parent->elements.push_back(std::move(node));
      return &parent->elements.back();
    }
    // Members are appended without looking for an equal key, so duplicates stay in the tree and
    // decode_object can report them.
    parent->members.emplace_back(std::move(pending_key_), std::move(node));
    return &parent->members.back().second;
  }
  bool open(Node::Kind kind) {
    // The limit counts open containers, the root included: with a limit of 2, "[[1]]" passes and
    // "[[[" stops at the third bracket. Returning false makes the parser stop, and error then
    // holds the reason. The bound also limits how deep to_json can recurse.
    if (open_.size() >= k_max_depth) {
      error = "recursion limit exceeded";
      return false;
    }
    open_.push_back(add(make_node(kind)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  // The path from the root to the innermost open container. The pointers stay valid because only
  // the innermost container grows, so a vector that reallocates holds just finished siblings and
  // never a node listed here.
  std::vector<Node*> open_;
  std::string pending_key_;
};

json to_json(const Node& node) {
  switch (node.kind) {
    case Node::Kind::null: return nullptr;
    case Node::Kind::boolean: return node.boolean;
    case Node::Kind::integer: return node.integer;
    case Node::Kind::unsigned_integer: return node.unsigned_integer;
    case Node::Kind::floating: return node.floating;
    case Node::Kind::string: return node.string;
    case Node::Kind::array: {
      // Starting from an explicit array, and below from an explicit object, keeps an empty
      // container from turning into null.
      json out = json::array();
      for (const auto& element : node.elements) out.push_back(to_json(element));
      return out;
    }
    case Node::Kind::object: {
      json out = json::object();
      // Assignment by key lets the last of several equal keys win, whereas the Node tree holds
      // them all.
      for (const auto& [key, value] : node.members) out[key] = to_json(value);
      return out;
    }
  }
  return nullptr;
}

std::string invalid_type(const Node& node, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(node), expected);
}

}  // namespace

std::expected<Node, std::string> parse_document(std::string_view text) {
  TreeBuilder builder;
  const bool ok = json::sax_parse(text.begin(), text.end(), &builder);
  // The parser has to reach the end of the text, so content after the first value is an error too.
  // The general message stands in when the builder recorded no reason.
  if (!ok) return std::unexpected(builder.error.empty() ? std::string("invalid JSON") : builder.error);
  return std::move(builder.root);
}

std::expected<json, std::string> parse_value(std::string_view text) {
  auto document = parse_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return to_json(*document);
}

std::string located(std::string_view key, const std::string& error) {
  // An error that already starts with a backtick carries a path, so the key is spliced into it:
  // "`b`: msg" under key a becomes "`a.b`: msg". Other errors get a new path, as in "`a`: missing
  // field `b`".
  if (error.starts_with('`')) return fmt::format("`{}.{}", key, error.substr(1));
  return fmt::format("`{}`: {}", key, error);
}

std::string exception_text(const json::exception& e) {
  std::string text = e.what();
  // The library's prefix, such as "[json.exception.parse_error.101] ", is removed up to and
  // including the space after the bracket.
  if (text.starts_with("[json.exception.")) {
    const auto end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  // The parser quotes the bytes it last read: they may be part of a secret
  // (a token in a broken reply) and need not be text at all.
  if (const auto quoted = text.find("; last read: "); quoted != std::string::npos) text.erase(quoted);
  return text;
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::null: return "null";
    case Node::Kind::boolean: return fmt::format("boolean `{}`", node.boolean);
    case Node::Kind::integer: return fmt::format("integer `{}`", node.integer);
    case Node::Kind::unsigned_integer: return fmt::format("integer `{}`", node.unsigned_integer);
    case Node::Kind::floating: return fmt::format("floating point `{}`", node.floating);
    // Dumping the text as JSON adds the quotes and escapes control characters, so the message
    // stays on one line.
    case Node::Kind::string: return fmt::format("string {}", json(node.string).dump());
    case Node::Kind::array: return "sequence";
    case Node::Kind::object: return "map";
  }
  return "value";
}

std::expected<std::string, std::string> read_string(const Node& node) {
  if (node.kind != Node::Kind::string) return std::unexpected(invalid_type(node, "a string"));
  return node.string;
}

std::expected<bool, std::string> read_bool(const Node& node) {
  if (node.kind != Node::Kind::boolean) return std::unexpected(invalid_type(node, "a boolean"));
  return node.boolean;
}

std::expected<std::uint64_t, std::string> read_u64(const Node& node) {
  if (node.kind == Node::Kind::unsigned_integer) return node.unsigned_integer;
  if (node.kind == Node::Kind::integer) {
    // The parser reports numbers without a minus sign as unsigned, so this branch serves cases
    // such as "-0", which arrives as the signed integer 0.
    if (node.integer >= 0) return static_cast<std::uint64_t>(node.integer);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", node.integer));
  }
  return std::unexpected(invalid_type(node, "u64"));
}

std::expected<std::uint16_t, std::string> read_u16(const Node& node) {
  const bool is_integer = node.kind == Node::Kind::unsigned_integer || node.kind == Node::Kind::integer;
  if (!is_integer) return std::unexpected(invalid_type(node, "u16"));
  // Each kind is compared in its own type before the cast, which would otherwise wrap: 65535
  // passes, while 65536 and -1 are refused. A number written as 80.0 is floating and has already
  // failed as a wrong type.
  const bool in_range = node.kind == Node::Kind::unsigned_integer
                            ? node.unsigned_integer <= std::numeric_limits<std::uint16_t>::max()
                            : node.integer >= 0 && node.integer <= std::numeric_limits<std::uint16_t>::max();
  if (!in_range) {
    return std::unexpected(fmt::format("invalid value: {}, expected u16", describe(node)));
  }
  return static_cast<std::uint16_t>(
      node.kind == Node::Kind::unsigned_integer ? node.unsigned_integer : static_cast<std::uint64_t>(node.integer));
}

std::expected<void, std::string> decode_object(const Node& node, std::string_view record, std::vector<Field> fields) {
  if (node.kind != Node::Kind::object) return std::unexpected(invalid_type(node, fmt::format("struct {}", record)));
  // One flag per field, not per spelling, so two accepted spellings of one field in the same
  // object are reported as a duplicate under the first spelling.
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : node.members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto& field = fields[i];
      bool matches = false;
      for (auto accepted : field.keys) matches = matches || key == accepted;
      if (!matches) continue;
      if (seen[i]) return std::unexpected(fmt::format("duplicate field `{}`", field.keys.front()));
      seen[i] = true;
      // Null for an optional field counts as seen but leaves the target alone. For a required
      // field it goes on to the reader, which decides whether null is acceptable.
      if (value.kind == Node::Kind::null && !field.required) break;
      if (auto read = field.read(value); !read) return std::unexpected(located(field.keys.front(), read.error()));
      break;
    }
  }
  // Missing fields are looked for only after all members were read, so a bad value is reported
  // ahead of a missing field. Keys that match no field have been skipped silently by then.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i])
      return std::unexpected(fmt::format("missing field `{}`", fields[i].keys.front()));
  }
  return {};
}

}  // namespace api_client::json_reader
