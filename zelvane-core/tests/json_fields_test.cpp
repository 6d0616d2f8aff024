// The JSON field reader: what parses, the depth bound, and how a table of
// fields accepts and refuses records under each set of rules, with the text
// and position of every refusal.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zelvane_core/json_fields.hpp"

namespace json_fields = zelvane_core::json_fields;
using json_fields::Field;
using json_fields::Node;
using json_fields::Presence;
using json_fields::Rules;

namespace {

// Feeds JSON text to the reader and compares what comes out. For records, decode_text is the path:
// parse builds a tree of Nodes, decode fills a Record through the k_fields table under the given
// Rules, and the outcome is one string, either a summary starting with "ok" or the error text.
// Inner and Record exist to give that table different kinds of member, such as a nested object,
// optionals and an array. The later tests leave the records aside and check the parser's depth
// bound and the offsets kept in the tree.
struct Inner {
  std::string id;
};

struct Record {
  std::string name;
  // The 16-bit width sets the bound: 65535 would fit, 65536 is an invalid value. 1.0 is refused by
  // its type instead, although it is a whole number.
  std::uint16_t port = 0;
  // An optional takes null as absent, whereas null for the plain string in Inner is a type error.
  std::optional<std::string> note;
  bool active = false;
  std::optional<Inner> inner;
  std::vector<std::uint64_t> sizes;
};

// Not called by name here: the `inner` entry of k_fields reaches it through into, so its name and
// parameters have to stay as they are.
json_fields::Result<void> read_value(const Node& node, Inner& out) {
  static const Field<Inner> fields[] = {{{"id"}, Presence::required, json_fields::into<Inner, &Inner::id>}};
  return json_fields::decode_into<Inner>(node, "Inner", fields, out);
}

// The lambda reads one element, and read_array places a failure by its index: a bad second element
// is reported at `sizes.1`.
json_fields::Result<void> read_sizes(const Node& node, Record& out) {
  return json_fields::read_array<std::uint64_t>(
      node, out.sizes, [](const Node& element, std::uint64_t& size) { return json_fields::read_value(element, size); });
}

// The order of the entries shows in the results: with Order::table the first entry at fault is the
// one named, and the unknown-field message lists the fields in this order. "title" is a second
// name for the first field, and messages still call it `name`.
const Field<Record> k_fields[] = {
    {{"name", "title"}, Presence::required, json_fields::into<Record, &Record::name>},
    {{"port"}, Presence::required, json_fields::into<Record, &Record::port>},
    {{"note"}, Presence::optional, json_fields::into<Record, &Record::note>},
    {{"active"}, Presence::optional, json_fields::into<Record, &Record::active>},
    {{"inner"}, Presence::optional, json_fields::into<Record, &Record::inner>},
    {{"sizes"}, Presence::optional, read_sizes},
};

std::string decode_text(const std::string& text, const Rules& rules) {
  auto node = json_fields::parse(text);
  // The prefix tells a text that did not parse from a record that was refused.
  if (!node) return "parse: " + node.error().text();
  auto record = json_fields::decode<Record>(*node, "Record", k_fields, rules);
  if (!record) return record.error().text();
  // Absent members print as a dash, so {"name":"a","port":80} gives "ok a 80 - off - 0".
  return "ok " + record->name + " " + std::to_string(record->port) + " " + record->note.value_or("-") + " " +
         (record->active ? "on" : "off") + " " + (record->inner ? record->inner->id : "-") + " " +
         std::to_string(record->sizes.size());
}

}  // namespace

TEST(JsonFields, DecodesATableOfFields) {
  // The default rules go by document order, refuse duplicates and skip unknown fields, as the rows
  // below show.
  const Rules document;
  const Rules table{Rules::Order::table, Rules::Duplicates::refuse, Rules::Unknown::skip};
  const Rules last_wins{Rules::Order::table, Rules::Duplicates::last_wins, Rules::Unknown::skip};
  const Rules strict{Rules::Order::document, Rules::Duplicates::refuse, Rules::Unknown::refuse};
  struct Case {
    const char* text;
    // A reference, so the four rule sets must be declared before the table and outlive it.
    const Rules& rules;
    const char* result;
  };
  // The same text can fail in different ways. For {"name":5,"title":"a"}, document order reads the
  // 5 first and reports its type, while table order finds the duplicate before it reads a value.
  // For {"port":"x"}, document order meets the bad port, but table order looks for `name` first
  // and misses it. With last_wins the replaced value is not read at all, so a name of 1 followed
  // by "b" is accepted.
  const Case cases[] = {
      {R"({"name":"a","port":80})", document, "ok a 80 - off - 0"},
      {R"({"title":"a","port":80,"note":"n","active":true,"inner":{"id":"i"},"sizes":[1,2]})", document,
       "ok a 80 n on i 2"},
      {R"({"name":"a","port":80,"note":null,"inner":null,"extra":[1]})", document, "ok a 80 - off - 0"},
      {R"({"port":80})", document, "missing field `name`"},
      {R"({"name":"a"})", document, "missing field `port`"},
      {R"([1])", document, "invalid type: sequence, expected struct Record"},
      {R"("x")", document, "invalid type: string \"x\", expected struct Record"},
      {R"({"name":5,"port":80})", document, "`name`: invalid type: integer `5`, expected a string"},
      {R"({"name":"a","port":65536})", document, "`port`: invalid value: integer `65536`, expected u16"},
      {R"({"name":"a","port":-1})", document, "`port`: invalid value: integer `-1`, expected u16"},
      {R"({"name":"a","port":1.0})", document, "`port`: invalid type: floating point `1.0`, expected u16"},
      {R"({"name":"a","port":80,"active":"yes"})", document,
       "`active`: invalid type: string \"yes\", expected a boolean"},
      {R"({"name":"a","port":80,"inner":{}})", document, "`inner`: missing field `id`"},
      {R"({"name":"a","port":80,"inner":{"id":null}})", document, "`inner.id`: invalid type: null, expected a string"},
      {R"({"name":"a","port":80,"sizes":[1,-2]})", document, "`sizes.1`: invalid value: integer `-2`, expected u64"},
      {R"({"name":"a","port":80,"sizes":{}})", document, "`sizes`: invalid type: map, expected a sequence"},
      // Order decides which of several faults is named.
      {R"({"name":5,"title":"a"})", document, "`name`: invalid type: integer `5`, expected a string"},
      {R"({"name":5,"title":"a"})", table, "duplicate field `name`"},
      {R"({"name":"a","name":"b","port":80})", document, "duplicate field `name`"},
      {R"({"port":"x"})", document, "`port`: invalid type: string \"x\", expected u16"},
      {R"({"port":"x"})", table, "missing field `name`"},
      {R"({"name":1,"name":"b","port":80})", last_wins, "ok b 80 - off - 0"},
      {R"({"name":"a","port":80,"x":1})", strict,
       "unknown field `x`, expected one of `name`, `port`, `note`, `active`, `inner`, `sizes`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_text(c.text, c.rules), c.result);
  }
}

TEST(JsonFields, ParsesStrictlyAndBoundsDepth) {
  struct Case {
    std::string text;
    json_fields::Options options;
    const char* error;  // nullptr: parses
  };
  // The default bound is 128 levels, so these two texts lie on either side of it.
  const std::string deep_129 = std::string(129, '[') + std::string(129, ']');
  const std::string deep_128 = std::string(128, '[') + std::string(128, ']');
  // Pruning accepts the 129 levels that are refused otherwise, but the text must still be valid to
  // its end: 100000 open brackets with a bound of 4 fail for the missing end, not for their depth.
  const Case cases[] = {
      {R"( {"a":[1,2.5,"x",null,true]} )", {}, nullptr},
      {deep_128, {}, nullptr},
      {deep_129, {}, "recursion limit exceeded"},
      {deep_129, {128, json_fields::TooDeep::prune}, nullptr},
      {std::string(100000, '['),
       {4, json_fields::TooDeep::prune},
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"", {}, "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"{} {}", {}, "syntax error while parsing value - unexpected '{'; expected end of input"},
      {"\"secret\x01\"",
       {},
       "syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped to \\u0001"},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters because one row is 100000 long.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto node = json_fields::parse(c.text, c.options);
    if (c.error == nullptr) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a parsed node.
      EXPECT_TRUE(node.has_value()) << node.error().text();
    } else {
      ASSERT_FALSE(node.has_value());
      // Whatever stands before "syntax error" is left out of the comparison. The recursion message
      // lacks those words, so find gives npos and the comparison starts at 0.
      EXPECT_EQ(node.error().text().substr(node.error().text().find("syntax error") == std::string::npos
                                               ? 0
                                               : node.error().text().find("syntax error")),
                c.error);
      // The JSON library's "last read" part would repeat the input in the message, such as the
      // "secret" row's text.
      EXPECT_EQ(node.error().text().find("last read"), std::string::npos);
    }
  }
  // A pruned container keeps its kind and its place, not its content.
  auto pruned = json_fields::parse(R"({"a":[[1]]})", {2, json_fields::TooDeep::prune});
  ASSERT_TRUE(pruned.has_value());
  // With a bound of 2, the object is level 1 and the outer array level 2, so the inner array at
  // level 3 is the one pruned.
  const Node& inner = pruned->members.at(0).value.elements.at(0);
  EXPECT_EQ(inner.kind, Node::Kind::array);
  EXPECT_TRUE(inner.elements.empty());
  // The inner bracket opens at index 6 and closes at index 8; both numbers point one past it, and
  // close is right even though the content was dropped.
  EXPECT_EQ(inner.offset, 7u);
  EXPECT_EQ(inner.close, 9u);
}

TEST(JsonFields, RecordsWhereEachTokenEnds) {
  const std::string text = "{\"a\": 12,\n \"bc\" : [\"x\"], \"d\": 1.5e3}";
  auto node = json_fields::parse(text, {128, json_fields::TooDeep::refuse, json_fields::FloatText::shortest});
  ASSERT_TRUE(node.has_value());
  // Offsets count from 0 and point just past a token, so the opening brace at index 0 gives 1. For
  // a container, offset follows the opening bracket and close the closing one.
  EXPECT_EQ(node->offset, 1u);
  EXPECT_EQ(node->close, text.size());
  ASSERT_EQ(node->members.size(), 3u);
  EXPECT_EQ(node->members[0].key_offset, 4u);
  EXPECT_EQ(node->members[0].value.offset, 8u);  // the number ends before the comma that closed it
  EXPECT_EQ(node->members[1].key_offset, 15u);
  EXPECT_EQ(node->members[1].value.offset, 19u);
  EXPECT_EQ(node->members[1].value.elements[0].offset, 22u);
  EXPECT_EQ(json_fields::position(text, node->members[1].key_offset), " at line 2 column 5");
  // FloatText::shortest rewrites 1.5e3 as 1500 in messages, while to_json below keeps the ".0"
  // that marks it as a float.
  EXPECT_EQ(json_fields::describe(node->members[2].value), "floating point `1500`");
  EXPECT_EQ(json_fields::to_json(*node).dump(), R"({"a":12,"bc":["x"],"d":1500.0})");
}
