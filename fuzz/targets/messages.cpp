// Fuzzes the control message decoders, in both directions (the client reads
// ServerMessage, the tunnel server ClientMessage). A decoded message encodes,
// the encoding decodes to an equal message and encodes to the same text; a
// refused frame says why.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "dravik_lib/shared/messages.hpp"

namespace {

using namespace dravik_lib::shared;

template <class Message>
void check_round_trip(std::string_view frame) {
  const auto message = decode_message<Message>(frame);
  if (!message) {
    FUZZ_CHECK(!message.error().display().empty());
    return;
  }
  FUZZ_CHECK(!message_name(*message).empty());
  const auto text = encode_message(*message);
  FUZZ_CHECK(text.has_value());
  const auto again = decode_message<Message>(*text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *message);
  const auto text_again = encode_message(*again);
  FUZZ_CHECK(text_again.has_value() && *text_again == *text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  check_round_trip<ServerMessage>(frame);
  check_round_trip<ClientMessage>(frame);
  return 0;
}
