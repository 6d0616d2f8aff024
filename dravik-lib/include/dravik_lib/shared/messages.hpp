// The tunnel control messages and their exact JSON forms. Both directions are
// encoded and decoded here: the client writes ClientMessage and reads
// ServerMessage, a server does the opposite.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "dravik_lib/error.hpp"
#include "dravik_lib/shared/uuid.hpp"

namespace dravik_lib::shared {

// Every message type has constructors, so it is never aggregate-initialised:
// GCC 12 destroys aggregate temporaries twice inside co_await expressions.

// Hello payload written as a bare port number.
struct PortOnly {
  PortOnly() = default;
  explicit PortOnly(std::uint16_t port_number) : port(port_number) {}
  std::uint16_t port = 0;
  friend bool operator==(const PortOnly&, const PortOnly&) = default;
};

// Hello payload written as {"domain":...,"port":...}.
struct WithDomain {
  WithDomain() = default;
  WithDomain(std::string domain_name, std::uint16_t port_number) : domain(std::move(domain_name)), port(port_number) {}
  std::string domain;
  std::uint16_t port = 0;
  friend bool operator==(const WithDomain&, const WithDomain&) = default;
};

// The client's hello, told apart on the wire by its JSON type (no tag of its own).
using HelloRequest = std::variant<PortOnly, WithDomain>;

namespace client_message {
// {"Authenticate":"<answer>"}: the answer to a challenge.
struct Authenticate {
  Authenticate() = default;
  explicit Authenticate(std::string answer_text) : answer(std::move(answer_text)) {}
  std::string answer;
  friend bool operator==(const Authenticate&, const Authenticate&) = default;
};
// {"Hello":...}: the domain and port the client wants to serve.
struct Hello {
  Hello() = default;
  explicit Hello(HelloRequest hello_request) : request(std::move(hello_request)) {}
  HelloRequest request;
  friend bool operator==(const Hello&, const Hello&) = default;
};
// {"Accept":"<uuid>"}: claims a forwarded connection.
struct Accept {
  Accept() = default;
  explicit Accept(const Uuid& connection_id) : id(connection_id) {}
  Uuid id;
  friend bool operator==(const Accept&, const Accept&) = default;
};
}  // namespace client_message

// A message from client to server.
using ClientMessage = std::variant<client_message::Authenticate, client_message::Hello, client_message::Accept>;

namespace server_message {
// {"Challenge":"<uuid>"}: the client must answer before anything else.
struct Challenge {
  Challenge() = default;
  explicit Challenge(const Uuid& challenge_id) : id(challenge_id) {}
  Uuid id;
  friend bool operator==(const Challenge&, const Challenge&) = default;
};
// {"Hello":1234}: the public port the server assigned.
struct Hello {
  Hello() = default;
  explicit Hello(std::uint16_t port_number) : port(port_number) {}
  std::uint16_t port = 0;
  friend bool operator==(const Hello&, const Hello&) = default;
};
// "Heartbeat" or {"Heartbeat":null}: keeps the control connection alive.
struct Heartbeat {
  Heartbeat() = default;
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};
// {"Connection":"<uuid>"}: a new public connection waits to be accepted.
struct Connection {
  Connection() = default;
  explicit Connection(const Uuid& connection_id) : id(connection_id) {}
  Uuid id;
  friend bool operator==(const Connection&, const Connection&) = default;
};
// {"Error":"<message>"}: the server refuses or reports something.
struct Error {
  Error() = default;
  explicit Error(std::string message_text) : message(std::move(message_text)) {}
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace server_message

// A message from server to client.
using ServerMessage = std::variant<server_message::Challenge, server_message::Hello, server_message::Heartbeat,
                                   server_message::Connection, server_message::Error>;

// Compact JSON text of a message, without the frame terminator.
error::Result<std::string> encode_message(const ClientMessage& message);
error::Result<std::string> encode_message(const ServerMessage& message);

// Strict decoding of one frame: exactly one JSON value, optionally surrounded
// by whitespace. Failures are Json errors whose text ends with the line and
// column where the decoder stopped.
template <class Message>
error::Result<Message> decode_message(std::string_view frame);
template <>
error::Result<ServerMessage> decode_message<ServerMessage>(std::string_view frame);
template <>
error::Result<ClientMessage> decode_message<ClientMessage>(std::string_view frame);

// The variant name of a message, for logs ("Hello", "Connection", ...).
std::string_view message_name(const ClientMessage& message);
std::string_view message_name(const ServerMessage& message);

}  // namespace dravik_lib::shared
