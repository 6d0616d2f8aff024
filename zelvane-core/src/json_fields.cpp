// The document tree builder (a SAX handler of the JSON library that also
// counts how far it has read) and the table-driven record decoder.
#include "zelvane_core/json_fields.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>

namespace zelvane_core::json_fields {
namespace {
using nlohmann::json;

// Walks the input and remembers how far the parser has read, so that every
// token knows where it ended.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  // Copies share one counter, since the parser takes its iterators by value; the counter must
  // outlive them all.
  CountingIterator(const char* position, const char* start, std::size_t* consumed)
      : position_(position), start_(start), consumed_(consumed) {}

  // Reading a character, not stepping past it, counts as consumed. The counter is one past the
  // index read and only grows, so a copy that lags behind cannot lower it: reading index 3 sets it
  // to 4.
  reference operator*() const {
    const auto offset = static_cast<std::size_t>(position_ - start_) + 1;
    if (offset > *consumed_) *consumed_ = offset;
    return *position_;
  }
  CountingIterator& operator++() {
    ++position_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto copy = *this;
    ++position_;
    return copy;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.position_ == b.position_; }

 private:
  const char* position_ = nullptr;
  const char* start_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

// scalar() uses this to tell the last character of a number from the one read after it.
bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Builds a Node tree from parser events.
class TreeBuilder {
 public:
  // Keeps a view of the text and a reference to the options, so both must outlive the builder.
  // With a minimum of 1000 and a factor of 10, a 50-byte text gets a budget of 1000 bytes and a
  // 200-byte text one of 2000.
  TreeBuilder(std::string_view text, const std::size_t* consumed, const Options& options)
      : text_(text),
        consumed_(consumed),
        options_(options),
        budget_(std::max(options.min_tree_bytes, options.max_tree_factor * text.size())) {}

  Node root;
  // Set before a handler returns false, which stops the parser; parse() then returns this error
  // instead of its general one.
  std::optional<Error> error;

  bool null() { return scalar(Node{}, false); }
  bool boolean(bool value) {
    Node node;
    node.kind = Node::Kind::boolean;
    node.boolean = value;
    return scalar(std::move(node), false);
  }
  bool number_integer(json::number_integer_t value) {
    Node node;
    node.kind = Node::Kind::integer;
    node.integer = value;
    return scalar(std::move(node), true);
  }
  bool number_unsigned(json::number_unsigned_t value) {
    Node node;
    node.kind = Node::Kind::unsigned_integer;
    node.unsigned_integer = value;
    return scalar(std::move(node), true);
  }
  bool number_float(json::number_float_t value, const json::string_t&) {
    Node node;
    node.kind = Node::Kind::floating;
    node.floating = value;
    // The text is rendered from the parsed double, not copied from the input, so `1.50` is kept as
    // `1.5` for describe(). Inside a pruned container scalar() drops the node, so rendering would
    // be wasted.
    if (skipped_ == 0) {
      node.string = options_.floats == FloatText::json ? json(value).dump() : fmt::format("{}", value);
    }
    return scalar(std::move(node), true);
  }
  bool string(json::string_t& value) {
    Node node;
    node.kind = Node::Kind::string;
    if (skipped_ == 0) node.string = std::move(value);
    return scalar(std::move(node), false);
  }
  bool binary(json::binary_t&) {
    error = Error{Error::Kind::syntax, {}, {}, "binary values are not JSON", *consumed_, {}};
    return false;
  }
  bool key(json::string_t& name) {
    if (skipped_ > 0) return true;
    // The key comes before its value, so it waits here until add() joins the two. One slot is
    // enough for nested objects: open() stores the container, and with it the key, before an inner
    // key can arrive.
    pending_key_ = std::move(name);
    pending_key_offset_ = *consumed_;
    return true;
  }
  bool start_object(std::size_t) { return open(Node::Kind::object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = Error{Error::Kind::syntax, {}, {}, library_message(e.what()), *consumed_, e.what()};
    return false;
  }

 private:
  // A number is only known to be complete once the character after it was read.
  bool scalar(Node node, bool is_number) {
    if (skipped_ > 0) return true;
    // An object member costs a whole Member plus its key, the root or an array element only a
    // Node; both add the string. The key has to be measured before add() moves it away.
    if (!charge(sizeof(Node) + node.string.size() +
                (open_.empty() || open_.back()->kind == Node::Kind::array
                     ? 0
                     : sizeof(Member) - sizeof(Node) + pending_key_.size()))) {
      return false;
    }
    std::size_t end = *consumed_;
    // In `[12]` the parser has already read `]` when it reports 12: the count is 4, text_[3] is no
    // number character, and the end becomes 3. In a bare `12` the last character read is the `2`,
    // so the end stays 2.
    if (is_number && end > 0 && end <= text_.size() && !is_number_char(text_[end - 1])) --end;
    node.offset = end;
    add(std::move(node));
    return true;
  }
  // Counts what the tree holds; false (with the error set) past the budget.
  bool charge(std::size_t bytes) {
    // The total never goes down, and hitting the budget exactly still passes.
    used_ += bytes;
    if (used_ <= budget_) return true;
    error = Error{Error::Kind::syntax, {}, {}, fmt::format("the document needs more than {} bytes as a tree", budget_),
                  *consumed_,          {}};
    return false;
  }
  // Returns the node's final place, which open() keeps. A growing vector moves its elements, but a
  // parent gains a new child only after the previous one was closed and left open_, so the
  // pointers on the stack stay valid.
  Node* add(Node node) {
    if (open_.empty()) {
      root = std::move(node);
      return &root;
    }
    Node* parent = open_.back();
    if (parent->kind == Node::Kind::array) {
      parent->elements.push_back(std::move(node));
      return &parent->elements.back();
    }
    parent->members.push_back(Member{std::move(pending_key_), pending_key_offset_, std::move(node)});
    return &parent->members.back().value;
  }
  bool open(Node::Kind kind) {
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    // Charged before the depth check, so a container past both limits reports the budget, and a
    // pruned one still pays for its empty node.
    if (!charge(sizeof(Node) + (open_.empty() || open_.back()->kind == Node::Kind::array
                                    ? 0
                                    : sizeof(Member) - sizeof(Node) + pending_key_.size()))) {
      return false;
    }
    Node node;
    node.kind = kind;
    node.offset = *consumed_;
    // The stack size is the number of containers around this one. With max_depth 2, `[[[1]]]` is
    // refused at the third bracket or, when pruning, keeps the third array without its 1.
    if (open_.size() >= options_.max_depth) {
      if (options_.too_deep == TooDeep::refuse) {
        error = Error{Error::Kind::too_deep, {}, {}, "recursion limit exceeded", *consumed_, {}};
        return false;
      }
      // Kept as an empty container; everything inside it is passed over.
      pruned_ = add(std::move(node));
      skipped_ = 1;
      return true;
    }
    open_.push_back(add(std::move(node)));
    return true;
  }
  bool close() {
    if (skipped_ > 0) {
      // Nested containers raise and lower the count, so it reaches 0 only at the end of the pruned
      // one. That one was never pushed on open_, so nothing may be popped here.
      if (--skipped_ == 0) pruned_->close = *consumed_;
      return true;
    }
    // Offsets count the bytes up to the end of a token: in `{"a":1}` the object has offset 1, its
    // key 4, the value 6, and close is 7.
    open_.back()->close = *consumed_;
    open_.pop_back();
    return true;
  }

  std::string_view text_;
  const std::size_t* consumed_;
  const Options& options_;
  // The containers still being filled, outermost first; while it is empty, a new node becomes the
  // root.
  std::vector<Node*> open_;
  std::size_t budget_;
  std::size_t used_ = 0;
  std::string pending_key_;
  std::size_t pending_key_offset_ = 0;
  std::size_t skipped_ = 0;  // depth inside a pruned container
  Node* pruned_ = nullptr;
};

// The path starts empty; read_field() adds the names as the error travels outwards. A reason reads
// "invalid type: null, expected u16".
Error value_error(Error::Kind kind, const Node& node, std::string_view what, std::string_view expected) {
  return Error{kind, {}, {}, fmt::format("{}: {}, expected {}", what, describe(node), expected), node.offset, {}};
}

bool is_integer(const Node& node) {
  return node.kind == Node::Kind::integer || node.kind == Node::Kind::unsigned_integer;
}

// Reads an integer that must lie in [min, max]; `name` is its type in errors ("u16").
template <class Int>
Result<void> read_integer(const Node& node, Int& out, std::string_view name) {
  // `1.0` is a wrong type here, and so is an integer too large for 64 bits, because the library
  // delivers that as a double.
  if (!is_integer(node)) return std::unexpected(wrong_type(node, name));
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
  constexpr auto min = static_cast<std::int64_t>(std::numeric_limits<Int>::min());
  if (node.kind == Node::Kind::unsigned_integer) {
    if (node.unsigned_integer > max) return std::unexpected(invalid_value(node, name));
    out = static_cast<Int>(node.unsigned_integer);
    return {};
  }
  // The cast to unsigned is reached only from 0 upwards; a negative value would wrap to a huge one
  // and fail the maximum. For u16, -1 fails the minimum of 0; for i64 it passes both checks.
  if (node.integer < min || (node.integer >= 0 && static_cast<std::uint64_t>(node.integer) > max)) {
    return std::unexpected(invalid_value(node, name));
  }
  out = static_cast<Int>(node.integer);
  return {};
}

// "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(const FieldTable& table) {
  // Each field is named by its first key alone, so it must have at least one; its other accepted
  // spellings are not listed.
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < table.size(); ++i) names.push_back(table.keys(i).front());
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = names.size() > 2 ? "one of " : "";
  for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}`{}`", i > 0 ? ", " : "", names[i]);
  return out;
}

// Every spelling of a field yields the same index, so two different spellings in one object count
// as a duplicate in decode_fields().
std::optional<std::size_t> field_of(const FieldTable& table, std::string_view key) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    for (auto accepted : table.keys(i)) {
      if (accepted == key) return i;
    }
  }
  return std::nullopt;
}

Error field_error(Error::Kind kind, std::string_view verb, std::string_view name, std::size_t offset) {
  return Error{kind, {}, std::string(name), fmt::format("{} field `{}`", verb, name), offset, {}};
}

Result<void> read_field(FieldTable& table, std::size_t field, const Node& value) {
  // The reader is not called for such a null, so the target keeps the value it had, just as when
  // the field is absent.
  if (value.kind == Node::Kind::null && table.presence(field) == Presence::optional) return {};
  auto read = table.read(field, value);
  if (!read) {
    // Inserted at the front because the innermost field fails first: an error with path `port`
    // that passes through `server` becomes `server`, `port`, and text() joins them as
    // `server.port`. The name is the table's first key, even if the document used another
    // spelling.
    read.error().path.insert(read.error().path.begin(), std::string(table.keys(field).front()));
    return read;
  }
  return {};
}

}  // namespace

std::string library_message(const std::string& what) {
  std::string text = what;
  if (text.starts_with("[json.exception.")) {
    const auto end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  if (const auto quoted = text.find("; last read: "); quoted != std::string::npos) text.erase(quoted);
  return text;
}

std::string Error::text() const {
  if (path.empty()) return reason;
  std::string joined;
  for (const auto& key : path) {
    if (!joined.empty()) joined += '.';
    joined += key;
  }
  return fmt::format("`{}`: {}", joined, reason);
}

// The view points into this Error and must not outlive it. It is empty for syntax errors, which
// have neither path nor field.
std::string_view Error::top_field() const {
  return path.empty() ? std::string_view(field) : std::string_view(path.front());
}

Result<Node> parse(std::string_view text, const Options& options) {
  std::size_t consumed = 0;
  TreeBuilder builder(text, &consumed, options);
  CountingIterator first(text.data(), text.data(), &consumed);
  CountingIterator last(text.data() + text.size(), text.data(), &consumed);
  bool ok = false;
  try {
    // The final `true` makes the parser demand the end of input after the value, so `1 2` fails.
    // Syntax errors come back as false through parse_error(), not as exceptions.
    ok = json::sax_parse(first, last, &builder, json::input_format_t::json, true);
  } catch (const json::exception& e) {
    return std::unexpected(Error{Error::Kind::syntax, {}, {}, library_message(e.what()), consumed, e.what()});
  }
  if (!ok) {
    if (builder.error) return std::unexpected(std::move(*builder.error));
    return std::unexpected(Error{Error::Kind::syntax, {}, {}, "invalid JSON", consumed, {}});
  }
  // root is a member of the builder, so without the move the whole tree would be copied.
  return std::move(builder.root);
}

json to_json(const Node& node) {
  switch (node.kind) {
    case Node::Kind::null: return nullptr;
    case Node::Kind::boolean: return node.boolean;
    case Node::Kind::integer: return node.integer;
    case Node::Kind::unsigned_integer: return node.unsigned_integer;
    case Node::Kind::floating: return node.floating;
    case Node::Kind::string: return node.string;
    case Node::Kind::array: {
      json out = json::array();
      for (const auto& element : node.elements) out.push_back(to_json(element));
      return out;
    }
    case Node::Kind::object: {
      json out = json::object();
      // Assigning by key means the last of several equal keys wins, whereas the Node tree keeps
      // them all in document order.
      for (const auto& member : node.members) out[member.key] = to_json(member.value);
      return out;
    }
  }
  return nullptr;
}

Result<json> parse_value(std::string_view text, const Options& options) {
  auto node = parse(text, options);
  if (!node) return std::unexpected(std::move(node.error()));
  return to_json(*node);
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::null: return "null";
    case Node::Kind::boolean: return fmt::format("boolean `{}`", node.boolean);
    case Node::Kind::integer: return fmt::format("integer `{}`", node.integer);
    case Node::Kind::unsigned_integer: return fmt::format("integer `{}`", node.unsigned_integer);
    case Node::Kind::floating: return fmt::format("floating point `{}`", node.string);
    // The replace handler substitutes bytes that are not valid UTF-8; the default one would throw
    // while an error message is being built.
    case Node::Kind::string: return "string " + json(node.string).dump(-1, ' ', false, json::error_handler_t::replace);
    case Node::Kind::array: return "sequence";
    case Node::Kind::object: return "map";
  }
  return "value";
}

Error wrong_type(const Node& node, std::string_view expected) {
  return value_error(Error::Kind::wrong_type, node, "invalid type", expected);
}

Error invalid_value(const Node& node, std::string_view expected) {
  return value_error(Error::Kind::invalid_value, node, "invalid value", expected);
}

std::string position(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format(" at line {} column {}", line, column);
}

// Like the other overloads, writes `out` only on success.
Result<void> read_value(const Node& node, std::string& out) {
  if (node.kind != Node::Kind::string) return std::unexpected(wrong_type(node, "a string"));
  out = node.string;
  return {};
}

Result<void> read_value(const Node& node, bool& out) {
  if (node.kind != Node::Kind::boolean) return std::unexpected(wrong_type(node, "a boolean"));
  out = node.boolean;
  return {};
}

Result<void> read_value(const Node& node, std::uint64_t& out) {
  return read_integer(node, out, "u64");
}
Result<void> read_value(const Node& node, std::uint32_t& out) {
  return read_integer(node, out, "u32");
}
Result<void> read_value(const Node& node, std::uint16_t& out) {
  return read_integer(node, out, "u16");
}
Result<void> read_value(const Node& node, std::int64_t& out) {
  return read_integer(node, out, "i64");
}

Result<void> decode_fields(const Node& node, std::string_view record, FieldTable& table, const Rules& rules) {
  if (node.kind != Node::Kind::object) return std::unexpected(wrong_type(node, fmt::format("struct {}", record)));
  // A value can be read as soon as it is met only if no later member may replace it and errors are
  // due in document order. Otherwise the first loop just picks members and the second reads them
  // in table order. A failure in either leaves the fields read so far filled.
  const bool read_in_place = rules.order == Rules::Order::document && rules.duplicates == Rules::Duplicates::refuse;
  std::vector<const Member*> chosen(table.size(), nullptr);
  std::optional<Error> first_duplicate;
  for (const auto& member : node.members) {
    const auto field = field_of(table, member.key);
    if (!field) {
      if (rules.unknown == Rules::Unknown::skip) continue;
      auto error = field_error(Error::Kind::unknown, "unknown", member.key, member.key_offset);
      error.reason += ", expected " + expected_names(table);
      return std::unexpected(std::move(error));
    }
    if (chosen[*field] != nullptr) {
      if (rules.duplicates == Rules::Duplicates::last_wins) {
        chosen[*field] = &member;
        continue;
      }
      auto error = field_error(Error::Kind::duplicate, "duplicate", table.keys(*field).front(), member.key_offset);
      if (rules.order == Rules::Order::document) return std::unexpected(std::move(error));
      // Under table order a duplicate is held back until all members were seen, so an unknown
      // field further on is reported first. Only the earliest duplicate is kept.
      if (!first_duplicate) first_duplicate = std::move(error);
      continue;
    }
    chosen[*field] = &member;
    if (read_in_place) {
      if (auto read = read_field(table, *field, member.value); !read) return read;
    }
  }
  if (first_duplicate) return std::unexpected(std::move(*first_duplicate));
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (chosen[i] == nullptr) {
      if (table.presence(i) == Presence::required) {
        // A missing field has no position of its own, so the error points just past the object's
        // opening brace.
        return std::unexpected(field_error(Error::Kind::missing, "missing", table.keys(i).front(), node.offset));
      }
      continue;
    }
    if (read_in_place) continue;
    if (auto read = read_field(table, i, chosen[i]->value); !read) return read;
  }
  return {};
}

}  // namespace zelvane_core::json_fields
