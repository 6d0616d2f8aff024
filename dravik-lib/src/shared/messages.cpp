// Exact wire forms of the control messages: externally tagged JSON objects,
// an untagged hello request, and "Heartbeat" also as a bare string.
#include "dravik_lib/shared/messages.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <optional>
#include <span>

#include "json_tokens.hpp"
#include "zelvane_core/expected.hpp"

namespace dravik_lib::shared {
namespace {

using json = nlohmann::json;
using json_tokens::Token;
using json_tokens::TokenList;
using Kind = Token::Kind;
using zelvane_core::error::Error;

constexpr std::size_t k_encode_reserve = 128;
constexpr std::array<std::string_view, 5> k_server_variants = {"Challenge", "Hello", "Heartbeat", "Connection",
                                                               "Error"};
constexpr std::array<std::string_view, 3> k_client_variants = {"Authenticate", "Hello", "Accept"};

// ---- encoding ----

// A JSON string literal; fails on text that is not UTF-8.
error::Result<std::string> quoted(const std::string& text) {
  try {
    return json(text).dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    return std::unexpected(Error::json(json_tokens::strip_exception_prefix(e.what())));
  }
}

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

// Reads one message from the token list: either a bare variant name or an
// object with exactly one key, the variant name, whose value is the payload.
class Reader {
 public:
  explicit Reader(const TokenList& tokens) : tokens_(tokens) {}

  const Token& next() { return *tokens_.at(index_++); }  // the parser guarantees a complete value
  const Token& peek() const { return *tokens_.at(index_); }

  error::Error wrong_type(const Token& token, std::string_view expected) const {
    return tokens_.error_at(fmt::format("invalid type: {}, expected {}", TokenList::describe(token), expected),
                            token.end);
  }
  error::Error error_at(const std::string& message, const Token& token) const {
    return tokens_.error_at(message, token.end);
  }

  error::Result<std::uint16_t> port(const Token& token) {
    const json& v = token.value;
    if (token.kind != Kind::scalar || !v.is_number() || v.is_number_float())
      return std::unexpected(wrong_type(token, "u16"));
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      return std::unexpected(error_at(fmt::format("invalid value: integer `{}`, expected u16", v.dump()), token));
    }
    const auto value = v.get<std::uint64_t>();
    if (value > std::numeric_limits<std::uint16_t>::max()) {
      return std::unexpected(error_at(fmt::format("invalid value: integer `{}`, expected u16", value), token));
    }
    return static_cast<std::uint16_t>(value);
  }

  error::Result<std::string> text(const Token& token) {
    if (token.kind != Kind::scalar || !token.value.is_string()) return std::unexpected(wrong_type(token, "a string"));
    return token.value.get<std::string>();
  }

  error::Result<Uuid> uuid(const Token& token) {
    if (token.kind != Kind::scalar || !token.value.is_string())
      return std::unexpected(wrong_type(token, "a UUID string"));
    auto id = Uuid::parse(token.value.get_ref<const std::string&>());
    if (!id) {
      return std::unexpected(
          error_at(fmt::format("invalid value: {}, expected a UUID", TokenList::describe(token)), token));
    }
    return *id;
  }

  error::Result<void> unit(const Token& token) {
    if (token.kind != Kind::scalar || !token.value.is_null()) return std::unexpected(wrong_type(token, "unit"));
    return {};
  }

  // Checks that the object holding the variant closes after its payload.
  error::Result<void> close_object() {
    const Token& token = next();
    if (token.kind == Kind::end_object) return {};
    return std::unexpected(error_at(
        fmt::format("invalid length: a message holds exactly one variant, found {}", TokenList::describe(token)),
        token));
  }

 private:
  const TokenList& tokens_;
  std::size_t index_ = 0;
};

struct VariantStart {
  std::string name;
  bool bare = false;  // written as a bare string, without payload
  const Token* name_token = nullptr;
};

error::Result<VariantStart> read_variant_name(Reader& reader, std::span<const std::string_view> variants) {
  const Token& first = reader.next();
  VariantStart start;
  start.name_token = &first;
  if (first.kind == Kind::scalar && first.value.is_string()) {
    start.name = first.value.get<std::string>();
    start.bare = true;
  } else if (first.kind == Kind::begin_object) {
    const Token& key = reader.next();
    if (key.kind != Kind::key) {
      return std::unexpected(
          reader.error_at("invalid length: expected an object with one variant name, found an empty object", key));
    }
    start.name = key.value.get<std::string>();
    start.name_token = &key;
  } else {
    return std::unexpected(reader.wrong_type(first, "a variant name or an object with one variant"));
  }
  for (auto known : variants) {
    if (known == start.name) return start;
  }
  return std::unexpected(
      reader.error_at(fmt::format("unknown variant `{}`, expected one of {}", start.name, expected_one_of(variants)),
                      *start.name_token));
}

error::Result<ServerMessage> read_server_message(Reader& reader) {
  TRY_ASSIGN(start, read_variant_name(reader, k_server_variants));
  if (start.bare) {
    if (start.name == "Heartbeat") return server_message::Heartbeat{};
    return std::unexpected(
        reader.error_at("invalid type: unit variant, expected a variant with a payload", *start.name_token));
  }
  const Token& payload = reader.next();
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
  TRY(reader.close_object());
  return message;
}

error::Result<HelloRequest> read_hello_request(Reader& reader) {
  const Token& first = reader.next();
  if (first.kind == Kind::scalar && first.value.is_number()) {
    TRY_ASSIGN(port, reader.port(first));
    return PortOnly{port};
  }
  if (first.kind != Kind::begin_object)
    return std::unexpected(reader.wrong_type(first, "a port or an object with domain and port"));
  std::optional<std::string> domain;
  std::optional<std::uint16_t> port;
  for (;;) {
    const Token& key = reader.next();
    if (key.kind == Kind::end_object) break;
    const auto name = key.value.get<std::string>();
    const Token& value = reader.next();
    if (name == "domain" && !domain) {
      TRY_ASSIGN(text, reader.text(value));
      domain = std::move(text);
    } else if (name == "port" && !port) {
      TRY_ASSIGN(number, reader.port(value));
      port = number;
    } else if (name == "domain" || name == "port") {
      return std::unexpected(reader.error_at(fmt::format("duplicate field `{}`", name), key));
    } else {
      return std::unexpected(
          reader.error_at(fmt::format("unknown field `{}`, expected `domain` or `port`", name), key));
    }
  }
  if (!domain || !port) {
    return std::unexpected(reader.error_at(fmt::format("missing field `{}`", domain ? "port" : "domain"), first));
  }
  return WithDomain{std::move(*domain), *port};
}

error::Result<ClientMessage> read_client_message(Reader& reader) {
  TRY_ASSIGN(start, read_variant_name(reader, k_client_variants));
  if (start.bare) {
    return std::unexpected(
        reader.error_at("invalid type: unit variant, expected a variant with a payload", *start.name_token));
  }
  ClientMessage message;
  if (start.name == "Authenticate") {
    TRY_ASSIGN(text, reader.text(reader.next()));
    message = client_message::Authenticate{std::move(text)};
  } else if (start.name == "Hello") {
    TRY_ASSIGN(request, read_hello_request(reader));
    message = client_message::Hello{std::move(request)};
  } else {
    TRY_ASSIGN(id, reader.uuid(reader.next()));
    message = client_message::Accept{id};
  }
  TRY(reader.close_object());
  return message;
}

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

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

template <>
error::Result<ServerMessage> decode_message<ServerMessage>(std::string_view frame) {
  TRY_ASSIGN(tokens, TokenList::read(frame));
  Reader reader(tokens);
  return read_server_message(reader);
}

template <>
error::Result<ClientMessage> decode_message<ClientMessage>(std::string_view frame) {
  TRY_ASSIGN(tokens, TokenList::read(frame));
  Reader reader(tokens);
  return read_client_message(reader);
}

std::string_view message_name(const ClientMessage& message) {
  return k_client_variants[message.index()];
}
std::string_view message_name(const ServerMessage& message) {
  return k_server_variants[message.index()];
}

}  // namespace dravik_lib::shared
