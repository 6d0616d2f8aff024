// Wire forms of the control messages: exact bytes written, strict reading,
// and the textual forms of connection identifiers.
#include <gtest/gtest.h>

#include "dravik_lib/shared/messages.hpp"

using namespace dravik_lib::shared;
using Kind = zelvane_core::error::Error::Kind;

namespace {

Uuid uuid_from_last_byte(std::uint8_t last) {
  Uuid::Bytes bytes{};
  bytes[15] = last;
  return Uuid(bytes);
}

}  // namespace

TEST(Messages, ClientMessagesAreWrittenInTheirExactForms) {
  const struct {
    ClientMessage message;
    std::string json;
  } cases[] = {
      {client_message::Hello{WithDomain{"a.example", 8080}}, R"({"Hello":{"domain":"a.example","port":8080}})"},
      {client_message::Hello{WithDomain{"a.example", 0}}, R"({"Hello":{"domain":"a.example","port":0}})"},
      {client_message::Hello{PortOnly{1234}}, R"({"Hello":1234})"},
      {client_message::Accept{uuid_from_last_byte(1)}, R"({"Accept":"00000000-0000-0000-0000-000000000001"})"},
      {client_message::Accept{*Uuid::parse("ABCDEF01-2345-6789-ABCD-EF0123456789")},
       R"({"Accept":"abcdef01-2345-6789-abcd-ef0123456789"})"},
      {client_message::Authenticate{"00ff"}, R"({"Authenticate":"00ff"})"},
      {client_message::Hello{WithDomain{"quote\"and\\back\nslash.example", 1}},
       R"({"Hello":{"domain":"quote\"and\\back\nslash.example","port":1}})"},
      {client_message::Hello{WithDomain{"b\xc3\xbc.example", 65535}},
       "{\"Hello\":{\"domain\":\"b\xc3\xbc.example\",\"port\":65535}}"},
  };
  for (const auto& c : cases) {
    auto encoded = encode_message(c.message);
    ASSERT_TRUE(encoded) << c.json;
    EXPECT_EQ(*encoded, c.json);
    // A server reads back exactly what the client wrote.
    auto decoded = decode_message<ClientMessage>(*encoded);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(*decoded, c.message);
  }
}

TEST(Messages, TextThatIsNotUtf8CannotBeEncoded) {
  auto encoded = encode_message(ClientMessage{client_message::Hello{WithDomain{"bad\xff.example", 1}}});
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().core().kind(), Kind::Json);
}

TEST(Messages, ServerMessagesAreReadFromTheirAcceptedForms) {
  const Uuid id = *Uuid::parse("6f1c2a4e-9b7d-4e21-8c3a-0d5e7f9a1b2c");
  const struct {
    std::string json;
    ServerMessage expected;
  } cases[] = {
      {R"("Heartbeat")", server_message::Heartbeat{}},
      {R"({"Heartbeat":null})", server_message::Heartbeat{}},
      {R"({"Hello":0})", server_message::Hello{0}},
      {R"({"Hello":65535})", server_message::Hello{65535}},
      {R"({"Hello":40123})", server_message::Hello{40123}},
      {R"({"Challenge":"6f1c2a4e-9b7d-4e21-8c3a-0d5e7f9a1b2c"})", server_message::Challenge{id}},
      {R"({"Connection":"6F1C2A4E-9B7D-4E21-8C3A-0D5E7F9A1B2C"})", server_message::Connection{id}},
      {R"({"Connection":"6f1c2a4e9b7d4e218c3a0d5e7f9a1b2c"})", server_message::Connection{id}},
      {R"({"Connection":"{6f1c2a4e-9b7d-4e21-8c3a-0d5e7f9a1b2c}"})", server_message::Connection{id}},
      {R"({"Connection":"urn:uuid:6f1c2a4e-9b7d-4e21-8c3a-0d5e7f9a1b2c"})", server_message::Connection{id}},
      {R"({"Error":"no such domain"})", server_message::Error{"no such domain"}},
      {R"({"Error":"tab\tquote\" \u00e9 \ud83d\ude00"})",
       server_message::Error{"tab\tquote\" \xc3\xa9 \xf0\x9f\x98\x80"}},
      {" \t\r\n{ \"Hello\" : 5000 }\n ", server_message::Hello{5000}},
  };
  for (const auto& c : cases) {
    auto decoded = decode_message<ServerMessage>(c.json);
    ASSERT_TRUE(decoded) << c.json << ": " << decoded.error().display();
    EXPECT_EQ(*decoded, c.expected) << c.json;
    // Writing it again gives the canonical form, which reads back the same.
    auto again = decode_message<ServerMessage>(*encode_message(*decoded));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, c.expected);
  }
}

TEST(Messages, MalformedServerMessagesAreJsonErrorsWithPosition) {
  const struct {
    std::string json;
    std::string fragment;  // part of the decoder's message
  } cases[] = {
      {R"("Hello")", "at line 1 column 7"},
      {R"("Connection")", "payload"},
      {R"("heartbeat")", "unknown variant `heartbeat`"},
      {R"({"Hello":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 14"},
      {R"({"Hello":-1})", "invalid value: integer `-1`"},
      {R"({"Hello":1.5})", "invalid type: floating point"},
      {R"({"Hello":"80"})", "invalid type: string \"80\", expected u16"},
      {R"({"Goodbye":1})",
       "unknown variant `Goodbye`, expected one of `Challenge`, `Hello`, `Heartbeat`, `Connection`, `Error`"},
      {R"({"Connection":"not-a-uuid"})", "expected a UUID"},
      {R"({"Connection":"6f1c2a4e-9b7d-4e21-8c3a-0d5e7f9a1b2"})", "expected a UUID"},
      {R"({"Connection":42})", "invalid type: integer `42`"},
      {R"({"Error":null})", "invalid type: null"},
      {R"({"Heartbeat":1})", "expected unit"},
      {R"({"Hello":1,"Error":"x"})", "exactly one variant"},
      {R"({})", "empty object"},
      {R"([1])", "invalid type: sequence"},
      {R"(5000)", "invalid type: integer `5000`"},
      {"{\"Hello\":1}x", "line 1, column 12"},
      {"{\"Hello\":1} {\"Hello\":2}", "expected end of input"},
      {"{\"Hello\":1", "unexpected end of input"},
      {"", "unexpected end of input"},
      {"{\"Error\":\"bad\xff\"}", "UTF-8"},
      {"{\n\"Goodbye\":1}", "at line 2 column 9"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_message<ServerMessage>(c.json);
    ASSERT_FALSE(decoded) << c.json;
    EXPECT_EQ(decoded.error().core().kind(), Kind::Json) << c.json;
    EXPECT_NE(decoded.error().display().find(c.fragment), std::string::npos)
        << c.json << " gave: " << decoded.error().display();
    EXPECT_TRUE(decoded.error().display().starts_with("JSON error: ")) << decoded.error().display();
  }
}

TEST(Messages, ClientMessagesFromAClientAreReadStrictly) {
  const struct {
    std::string json;
    bool ok;
  } cases[] = {
      {R"({"Hello":{"port":80,"domain":"a.example"}})", true},
      {R"({"Hello":{"domain":"a.example"}})", false},
      {R"({"Hello":{"domain":"a.example","port":1,"port":2}})", false},
      {R"({"Hello":{"domain":"a.example","port":1,"extra":2}})", false},
      {R"({"Hello":{"domain":7,"port":1}})", false},
      {R"({"Hello":-5})", false},
      {R"({"Accept":"nope"})", false},
      {R"("Accept")", false},
      {R"({"Authenticate":["x"]})", false},
  };
  for (const auto& c : cases) {
    auto decoded = decode_message<ClientMessage>(c.json);
    EXPECT_EQ(decoded.has_value(), c.ok) << c.json << (decoded ? "" : ": " + decoded.error().display());
  }
}

TEST(Uuid, TextualFormsAreReadInEitherCaseAndWrittenLowercaseHyphenated) {
  const std::string canonical = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
  for (const char* text : {"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9",
                           "0a1b2c3d4e5f60718293a4b5c6d7e8f9", "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}",
                           "urn:uuid:0a1b2c3d-4e5f-6071-8293-A4B5C6D7E8F9"}) {
    auto id = Uuid::parse(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->to_string(), canonical) << text;
    EXPECT_EQ(id->bytes()[0], 0x0a);
    EXPECT_EQ(id->bytes()[15], 0xf9);
  }
  for (const char* text : {"", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fg",
                           "0a1b2c3d4e5f-6071-8293-a4b5c6d7e8f9-", "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9",
                           "0a1b2c3d-4e5f60-71-8293-a4b5c6d7e8f9", "urn:uuid:0a1b2c3d4e5f60718293a4b5c6d7e8f9"}) {
    EXPECT_FALSE(Uuid::parse(text)) << text;
  }
}

TEST(Uuid, RandomIdentifiersAreVersionFourAndDistinct) {
  const Uuid a = Uuid::random(), b = Uuid::random();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.to_string()[14], '4');
  EXPECT_EQ(a.bytes()[8] & 0xc0, 0x80);
}
