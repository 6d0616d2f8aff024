// The one reader of JSON from outside: a strict document tree that keeps every
// member in order with its input position, and a decoder that binds named
// fields to typed members from a table and says which field failed and why.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane_core::json_fields {

// What happens to containers nested deeper than `Options::max_depth`.
enum class TooDeep {
  refuse,  // the whole document fails with "recursion limit exceeded"
  prune,   // the container is kept empty: its kind and position remain, its content does not
};

// How a floating-point value shows in a type error: "1.0" (the JSON library's
// own spelling) or "1" (the shortest form that reads back the same).
enum class FloatText { json, shortest };

struct Options {
  std::size_t max_depth = 128;
  TooDeep too_deep = TooDeep::refuse;
  FloatText floats = FloatText::json;
  // The tree may take this many times the text's size (at least
  // `min_tree_bytes`): a document of many tiny values, such as a wide array of
  // zeros, is refused before its tree outgrows a small multiple of its text.
  std::size_t max_tree_factor = 8;
  std::size_t min_tree_bytes = 1024 * 1024;
};

struct Member;

// One JSON value. `offset` is how much input had been read when its first token
// (the scalar itself, or `{`/`[`) was complete; `close` the same for `}`/`]`.
struct Node {
  enum class Kind { null, boolean, integer, unsigned_integer, floating, string, array, object };
  Node() = default;
  Kind kind = Kind::null;
  // The scalar, read by its kind only (they share their storage, which keeps
  // every value of a wide array small).
  union {
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer;
    double floating;
    bool boolean;
  };
  std::string string;  // a string's value; a floating-point number's text for errors
  std::vector<Node> elements;
  std::vector<Member> members;  // in document order, duplicates included
  std::size_t offset = 0;
  std::size_t close = 0;
};

struct Member {
  std::string key;
  std::size_t key_offset = 0;  // input read when the key was complete
  Node value;
};

// Why reading failed; `text()` is the message the service's records use.
struct Error {
  enum class Kind { syntax, too_deep, wrong_type, invalid_value, missing, duplicate, unknown };
  Kind kind = Kind::syntax;
  std::vector<std::string> path;  // keys and indexes down to the failing value
  std::string field;              // the missing, duplicated or unknown key, else empty
  std::string reason;             // e.g. "missing field `id`", "invalid type: null, expected a string"
  std::size_t offset = 0;         // input position of the offending token
  std::string library_text;       // for syntax errors: the JSON library's full message

  // "reason", or "`a.b`: reason" below the top level.
  std::string text() const;
  // The top-level field the error is about (the first path key, else `field`).
  std::string_view top_field() const;
};

template <class T>
using Result = std::expected<T, Error>;

// Parses `text` as exactly one JSON value with optional surrounding white space.
Result<Node> parse(std::string_view text, const Options& options = {});

// The value as the JSON library's type (a later duplicate key wins).
nlohmann::json to_json(const Node& node);

// `parse` then `to_json`: for records kept and written back whole.
Result<nlohmann::json> parse_value(std::string_view text, const Options& options = {});

// The JSON library's exception text without its "[json.exception...] " tag and
// without the bytes it last read (they may be part of a secret, or not text).
std::string library_message(const std::string& what);

// Short description of a value for type errors, e.g. "integer `5`", "string \"x\"", "map".
std::string describe(const Node& node);

// An error "invalid type: <value>, expected <what>" about `node`.
Error wrong_type(const Node& node, std::string_view expected);
// An error "invalid value: <value>, expected <what>" about `node`.
Error invalid_value(const Node& node, std::string_view expected);

// Where the input read up to `offset` ends, as " at line L column C".
std::string position(std::string_view text, std::size_t offset);

// Readers of single values into a typed target; a null reaches an optional
// target as "absent".
Result<void> read_value(const Node& node, std::string& out);
Result<void> read_value(const Node& node, bool& out);
Result<void> read_value(const Node& node, std::uint64_t& out);
Result<void> read_value(const Node& node, std::uint32_t& out);
Result<void> read_value(const Node& node, std::uint16_t& out);
Result<void> read_value(const Node& node, std::int64_t& out);
template <class T>
Result<void> read_value(const Node& node, std::optional<T>& out) {
  if (node.kind == Node::Kind::null) {
    out.reset();
    return {};
  }
  T value{};
  if (auto read = read_value(node, value); !read) return read;
  out = std::move(value);
  return {};
}

// Whether a field must be present. An optional field given as null counts as absent.
enum class Presence { required, optional };

// The table's rules for what is not a plain match of one field.
struct Rules {
  enum class Order {
    document,  // fields are read, and duplicates refused, in document order; then missing ones are named
    table,     // duplicates first, then field by field in table order: missing, then its value
  };
  enum class Duplicates { refuse, last_wins };
  enum class Unknown { skip, refuse };
  Order order = Order::document;
  Duplicates duplicates = Duplicates::refuse;
  Unknown unknown = Unknown::skip;
};

// The rules by which the JSON library's own object reads a record: field by
// field in table order, a later duplicate key winning, unknown keys skipped.
inline constexpr Rules k_like_library{Rules::Order::table, Rules::Duplicates::last_wins, Rules::Unknown::skip};

// One field of a record: its accepted keys (the first is its name), its presence
// and how its value is read into the record.
template <class T>
struct Field {
  std::vector<std::string_view> keys;
  Presence presence = Presence::required;
  Result<void> (*read)(const Node& value, T& out) = nullptr;
};

// The reader that stores a value into `Member` with the `read_value` that fits
// its type (found by argument-dependent lookup for a record's own types).
template <class T, auto Member>
Result<void> into(const Node& node, T& out) {
  return read_value(node, out.*Member);
}

// A lenient reader: keeps a string value in `Member` and passes over any other.
template <class T, std::optional<std::string> T::*Member>
Result<void> string_or_nothing(const Node& node, T& out) {
  if (node.kind == Node::Kind::string) out.*Member = node.string;
  return {};
}

// The untyped core of `decode`: the record's fields by index.
class FieldTable {
 public:
  virtual std::size_t size() const = 0;
  virtual std::span<const std::string_view> keys(std::size_t field) const = 0;
  virtual Presence presence(std::size_t field) const = 0;
  virtual Result<void> read(std::size_t field, const Node& value) = 0;

 protected:
  ~FieldTable() = default;
};
Result<void> decode_fields(const Node& node, std::string_view record, FieldTable& table, const Rules& rules);

// Decodes the object `node` into `out` by `fields`. A value that is not an
// object fails with "invalid type: ..., expected struct <record>"; a field's
// failure carries its key in the error's path.
template <class T>
Result<void> decode_into(const Node& node, std::string_view record, std::span<const Field<T>> fields, T& out,
                         const Rules& rules = {}) {
  struct Table final : FieldTable {
    Table(std::span<const Field<T>> f, T& o) : fields_(f), out_(o) {}
    std::size_t size() const override { return fields_.size(); }
    std::span<const std::string_view> keys(std::size_t field) const override { return fields_[field].keys; }
    Presence presence(std::size_t field) const override { return fields_[field].presence; }
    Result<void> read(std::size_t field, const Node& value) override { return fields_[field].read(value, out_); }
    std::span<const Field<T>> fields_;
    T& out_;
  } table(fields, out);
  return decode_fields(node, record, table, rules);
}

template <class T>
Result<T> decode(const Node& node, std::string_view record, std::span<const Field<T>> fields, const Rules& rules = {}) {
  T out{};
  if (auto decoded = decode_into(node, record, fields, out, rules); !decoded) return std::unexpected(decoded.error());
  return out;
}

// Reads every element of the array `node` with `read`; an element's failure
// carries its index in the path.
template <class T>
Result<void> read_array(const Node& node, std::vector<T>& out, Result<void> (*read)(const Node&, T&)) {
  if (node.kind != Node::Kind::array) return std::unexpected(wrong_type(node, "a sequence"));
  out.reserve(node.elements.size());
  for (std::size_t i = 0; i < node.elements.size(); ++i) {
    T element{};
    if (auto read_one = read(node.elements[i], element); !read_one) {
      auto error = std::move(read_one.error());
      error.path.insert(error.path.begin(), std::to_string(i));
      return std::unexpected(std::move(error));
    }
    out.push_back(std::move(element));
  }
  return {};
}

}  // namespace zelvane_core::json_fields
