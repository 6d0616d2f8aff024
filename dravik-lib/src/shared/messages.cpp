// Exact wire forms of the control messages: externally tagged JSON objects,
// an untagged hello request, and "Heartbeat" also as a bare string.
#include "dravik_lib/shared/messages.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <optional>
#include <span>

#include "zelvane_core/expected.hpp"
#include "zelvane_core/json_fields.hpp"

namespace dravik_lib::shared {
namespace {

namespace json_fields = zelvane_core::json_fields;
using json = nlohmann::json;
using json_fields::Node;
using zelvane_core::error::Error;

// Only spares regrowth of the string; longer messages still fit.
constexpr std::size_t k_encode_reserve = 128;
// The order must be that of the alternatives in ServerMessage, because message_name() indexes this
// table with the variant's index. The decoder accepts exactly these names, and its final else
// stands for "Error", so a new name also needs a branch of its own there.
constexpr std::array<std::string_view, 5> k_server_variants = {"Challenge", "Hello", "Heartbeat", "Connection",
                                                               "Error"};
// The same rules as for the server table: the order follows ClientMessage, and the final else of
// read_client_message() stands for "Accept".
constexpr std::array<std::string_view, 3> k_client_variants = {"Authenticate", "Hello", "Accept"};

// ---- encoding ----

// A JSON string literal; fails on text that is not UTF-8.
error::Result<std::string> quoted(const std::string& text) {
  try {
    return json(text).dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    return std::unexpected(error::Error(Error::json(json_fields::library_message(e.what())), error::Cause::local));
  }
}

// Both parts go in verbatim, so the payload must already be JSON: "Hello" and "8080" give
// {"Hello":8080}. It cannot fail itself, but returns a Result so that the visitors in
// encode_message() share one return type.
error::Result<std::string> tagged(std::string_view variant, std::string_view payload) {
  std::string out;
  out.reserve(k_encode_reserve);
  out += "{\"";
  out += variant;
  out += "\":";
  out += payload;
  out += '}';
  return out;
}

// The two forms are told apart by shape alone: a port only is written as 8080, a request with a
// domain as {"domain":"a.example","port":443}. The domain is arbitrary text and goes through
// quoted(), whose failure is passed on.
error::Result<std::string> encode_hello_request(const HelloRequest& request) {
  if (const auto* port_only = std::get_if<PortOnly>(&request)) return std::to_string(port_only->port);
  const auto& with_domain = std::get<WithDomain>(request);
  TRY_ASSIGN(domain, quoted(with_domain.domain));
  return "{\"domain\":" + domain + ",\"port\":" + std::to_string(with_domain.port) + "}";
}

// ---- decoding ----

std::string expected_one_of(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// A port is a non-negative integer literal: "-0" is refused like any other
// signed number.
json_fields::Result<void> read_port(const Node& node, std::uint16_t& out) {
  // Signed literals have a node kind of their own, so the sign is still known here even when the
  // value would be zero. Once read into an unsigned number, "-0" would look like 0.
  if (node.kind == Node::Kind::integer) return std::unexpected(json_fields::invalid_value(node, "u16"));
  return json_fields::read_value(node, out);
}

// Gives read_port() the signature the field table needs, so a port inside an object follows the
// same rule as a bare one.
json_fields::Result<void> read_request_port(const Node& node, WithDomain& out) {
  return read_port(node, out.port);
}

// Decodes one message from its document tree: either a bare variant name or an
// object with exactly one key, the variant name, whose value is the payload.
// Every error names the line and column where the offending token ends.
class Reader {
 public:
  // Must get the same frame the tree was parsed from, since node offsets are turned into line and
  // column by looking at this text. It is a view, so the frame must outlive the reader.
  explicit Reader(std::string_view text) : text_(text) {}

  error::Error error_at(std::string_view message, std::size_t offset) const {
    return error::Error(Error::json(std::string(message) + json_fields::position(text_, offset)),
                        error::Cause::protocol);
  }
  error::Error error_at(const json_fields::Error& error) const { return error_at(error.reason, error.offset); }
  error::Error wrong_type(const Node& node, std::string_view expected) const {
    return error_at(json_fields::wrong_type(node, expected));
  }

  error::Result<std::uint16_t> port(const Node& node) const {
    std::uint16_t value = 0;
    if (auto read = read_port(node, value); !read) return std::unexpected(error_at(read.error()));
    return value;
  }

  error::Result<std::string> text(const Node& node) const {
    if (node.kind != Node::Kind::string) return std::unexpected(wrong_type(node, "a string"));
    return node.string;
  }

  // Two different errors: a node that is not a string has the wrong type, while a string that does
  // not parse as a UUID is an invalid value.
  error::Result<Uuid> uuid(const Node& node) const {
    if (node.kind != Node::Kind::string) return std::unexpected(wrong_type(node, "a UUID string"));
    auto id = Uuid::parse(node.string);
    if (!id) return std::unexpected(error_at(json_fields::invalid_value(node, "a UUID")));
    return *id;
  }

  // Only null is accepted, so {"Heartbeat":null} passes and {"Heartbeat":{}} is refused.
  error::Result<void> unit(const Node& node) const {
    if (node.kind != Node::Kind::null) return std::unexpected(wrong_type(node, "unit"));
    return {};
  }

  // Checks that the object holding the variant has nothing after its payload.
  error::Result<void> only_variant(const Node& message) const {
    // The message must be an object with at least one member, or the index 1 below would be out of
    // range. read_variant_name() refuses empty objects, and bare names return before this check.
    // For {"Hello":1,"x":2} the error names "x" and points to the end of that key.
    if (message.members.size() == 1) return {};
    const auto& extra = message.members[1];
    return std::unexpected(error_at(fmt::format("invalid length: a message holds exactly one variant, found key {}",
                                                json(extra.key).dump(-1, ' ', false, json::error_handler_t::replace)),
                                    extra.key_offset));
  }

 private:
  std::string_view text_;
};

// The name and the payload pointer refer into the parsed tree, which must outlive this value. The
// payload is null exactly when the name was written bare.
struct VariantStart {
  std::string_view name;
  bool bare = false;            // written as a bare string, without payload
  std::size_t name_offset = 0;  // where the name ends
  const Node* payload = nullptr;
};

// Finds the name in either form and checks it before the payload is looked at, so an unknown
// variant is reported as such whatever its payload holds. Further members are left to
// only_variant().
error::Result<VariantStart> read_variant_name(const Reader& reader, const Node& root,
                                              std::span<const std::string_view> variants) {
  VariantStart start;
  if (root.kind == Node::Kind::string) {
    start.name = root.string;
    start.bare = true;
    start.name_offset = root.offset;
  } else if (root.kind == Node::Kind::object) {
    if (root.members.empty()) {
      return std::unexpected(reader.error_at(
          "invalid length: expected an object with one variant name, found an empty object", root.close));
    }
    start.name = root.members.front().key;
    start.name_offset = root.members.front().key_offset;
    start.payload = &root.members.front().value;
  } else {
    return std::unexpected(reader.wrong_type(root, "a variant name or an object with one variant"));
  }
  // After this check the name is one of the given variants, which is what lets the callers treat
  // their last else as the one name left.
  for (auto known : variants) {
    if (known == start.name) return start;
  }
  return std::unexpected(
      reader.error_at(fmt::format("unknown variant `{}`, expected one of {}", start.name, expected_one_of(variants)),
                      start.name_offset));
}

error::Result<ServerMessage> read_server_message(const Reader& reader, const Node& root) {
  TRY_ASSIGN(start, read_variant_name(reader, root, k_server_variants));
  // Bare names must be dealt with here, since they have no payload to dereference below. Heartbeat
  // is the only one that may stand alone; the string "Hello" is refused for lacking its payload.
  if (start.bare) {
    if (start.name == "Heartbeat") return server_message::Heartbeat{};
    return std::unexpected(
        reader.error_at("invalid type: unit variant, expected a variant with a payload", start.name_offset));
  }
  const Node& payload = *start.payload;
  ServerMessage message;
  if (start.name == "Challenge") {
    TRY_ASSIGN(id, reader.uuid(payload));
    message = server_message::Challenge{id};
  } else if (start.name == "Hello") {
    TRY_ASSIGN(port, reader.port(payload));
    message = server_message::Hello{port};
  } else if (start.name == "Heartbeat") {
    TRY(reader.unit(payload));
    message = server_message::Heartbeat{};
  } else if (start.name == "Connection") {
    TRY_ASSIGN(id, reader.uuid(payload));
    message = server_message::Connection{id};
  } else {
    TRY_ASSIGN(text, reader.text(payload));
    message = server_message::Error{std::move(text)};
  }
  // Checked after the payload, so when a message has both a bad payload and an extra key, the
  // payload, which comes first in the text, is the one reported.
  TRY(reader.only_variant(root));
  return message;
}

// The request has no tag, so the kind of the payload chooses the form. Every numeric kind goes to
// the port reader, so -1 gets an error about the port's value and not one about the shape of the
// request.
error::Result<HelloRequest> read_hello_request(const Reader& reader, const Node& payload) {
  if (payload.kind == Node::Kind::integer || payload.kind == Node::Kind::unsigned_integer ||
      payload.kind == Node::Kind::floating) {
    TRY_ASSIGN(port, reader.port(payload));
    return PortOnly{port};
  }
  if (payload.kind != Node::Kind::object)
    return std::unexpected(reader.wrong_type(payload, "a port or an object with domain and port"));
  // The port uses read_request_port instead of the generic into<> reader, which would bypass the
  // refusal of signed literals.
  static const json_fields::Field<WithDomain> fields[] = {
      {{"domain"}, json_fields::Presence::required, json_fields::into<WithDomain, &WithDomain::domain>},
      {{"port"}, json_fields::Presence::required, read_request_port},
  };
  // Repeated and unknown members are refused, so an object must hold domain and port once each and
  // nothing else.
  constexpr json_fields::Rules rules{json_fields::Rules::Order::document, json_fields::Rules::Duplicates::refuse,
                                     json_fields::Rules::Unknown::refuse};
  auto request = json_fields::decode<WithDomain>(payload, "WithDomain", fields, rules);
  if (!request) return std::unexpected(reader.error_at(request.error()));
  return std::move(*request);
}

error::Result<ClientMessage> read_client_message(const Reader& reader, const Node& root) {
  TRY_ASSIGN(start, read_variant_name(reader, root, k_client_variants));
  // No client message has a bare form, so even a known name is refused here, before the null
  // payload could be used.
  if (start.bare) {
    return std::unexpected(
        reader.error_at("invalid type: unit variant, expected a variant with a payload", start.name_offset));
  }
  const Node& payload = *start.payload;
  ClientMessage message;
  if (start.name == "Authenticate") {
    TRY_ASSIGN(text, reader.text(payload));
    message = client_message::Authenticate{std::move(text)};
  } else if (start.name == "Hello") {
    TRY_ASSIGN(request, read_hello_request(reader, payload));
    message = client_message::Hello{std::move(request)};
  } else {
    TRY_ASSIGN(id, reader.uuid(payload));
    message = client_message::Accept{id};
  }
  TRY(reader.only_variant(root));
  return message;
}

// Parses a frame into its tree. Nothing below the hello request's members is
// read, so deeper containers are kept empty: a deeply nested frame costs no
// more than a flat one, and is refused with the same text as before.
error::Result<Node> parse_frame(std::string_view frame) {
  constexpr json_fields::Options options{2, json_fields::TooDeep::prune, json_fields::FloatText::json};
  auto root = json_fields::parse(frame, options);
  if (!root) return std::unexpected(error::Error(Error::json(std::move(root.error().reason)), error::Cause::protocol));
  return std::move(*root);
}

// Joins several lambdas into one visitor. The using declaration brings all their call operators
// into one scope; without it a call would be ambiguous between the bases. An alternative that no
// lambda accepts is a compile error.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

// Free text, the answer and the domain, is escaped by quoted() and can make the encoding fail; a
// UUID is put between quotes as it is. The spelled-out return types are needed because std::visit
// wants the same type from every lambda and some return early with an error.
error::Result<std::string> encode_message(const ClientMessage& message) {
  return std::visit(
      Overloaded{
          [](const client_message::Authenticate& m) -> error::Result<std::string> {
            TRY_ASSIGN(answer, quoted(m.answer));
            return tagged("Authenticate", answer);
          },
          [](const client_message::Hello& m) -> error::Result<std::string> {
            TRY_ASSIGN(request, encode_hello_request(m.request));
            return tagged("Hello", request);
          },
          [](const client_message::Accept& m) { return tagged("Accept", "\"" + m.id.to_string() + "\""); },
      },
      message);
}

// Heartbeat is written only in its bare form, though read_server_message() also takes
// {"Heartbeat":null}. Of the five messages only Error carries free text, so only it goes through
// the escaping that can fail.
error::Result<std::string> encode_message(const ServerMessage& message) {
  return std::visit(
      Overloaded{
          [](const server_message::Challenge& m) { return tagged("Challenge", "\"" + m.id.to_string() + "\""); },
          [](const server_message::Hello& m) { return tagged("Hello", std::to_string(m.port)); },
          [](const server_message::Heartbeat&) -> error::Result<std::string> { return "\"Heartbeat\""; },
          [](const server_message::Connection& m) { return tagged("Connection", "\"" + m.id.to_string() + "\""); },
          [](const server_message::Error& m) -> error::Result<std::string> {
            TRY_ASSIGN(text, quoted(m.message));
            return tagged("Error", text);
          },
      },
      message);
}

// Parsing and reading use the same frame, so the offsets in the tree match the text that errors
// are located in. The tree is a local that lives until the message is built, which keeps the views
// in VariantStart valid.
template <>
error::Result<ServerMessage> decode_message<ServerMessage>(std::string_view frame) {
  TRY_ASSIGN(root, parse_frame(frame));
  return read_server_message(Reader(frame), root);
}

// Knows the client's names only: a "Challenge" or "Connection" frame ends here as an unknown
// variant.
template <>
error::Result<ClientMessage> decode_message<ClientMessage>(std::string_view frame) {
  TRY_ASSIGN(root, parse_frame(frame));
  return read_client_message(Reader(frame), root);
}

// The index picks the name, so the table and the variant must keep the same order. The message
// must hold a value: a variant left valueless by an exception has an index far outside the table.
// The view points to a literal and stays valid after the message is gone.
std::string_view message_name(const ClientMessage& message) {
  return k_client_variants[message.index()];
}
std::string_view message_name(const ServerMessage& message) {
  return k_server_variants[message.index()];
}

}  // namespace dravik_lib::shared
