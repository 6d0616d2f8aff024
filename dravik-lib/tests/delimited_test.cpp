// The frame codec against a scripted peer on a loopback TCP pair: delimiters,
// the 256-byte limit, end of stream, time limits and the leftover bytes.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "dravik_lib/shared/delimited.hpp"
#include "test_support/async.hpp"

using namespace dravik_lib::shared;
using boost::asio::awaitable;
using boost::asio::ip::tcp;
using Kind = zelvane_core::error::Error::Kind;
using Received = dravik_lib::error::Result<std::optional<ServerMessage>>;

namespace {

// Drives the frame codec over a real loopback connection, with the peer's bytes usually written
// before the codec starts to read. Frames are JSON text followed by one zero byte, which this
// helper appends. The fixture owns the io_context and both ends; a test scripts the peer, receives
// one frame per call and may finally collect what the codec wrote. That collection destroys the
// codec, so it has to come last. The final test joins a server codec and a client codec instead.
std::string frame(const std::string& json) {
  return json + std::string(1, '\0');
}

// A client codec over one end of a TCP pair, with `script` already written by the peer.
struct Scripted {
  // Declared first and so destroyed last, because the sockets of both ends refer to it.
  boost::asio::io_context io;
  // Optional because the socket pair is created in the constructor body, and so that written() can
  // destroy the codec early.
  std::optional<Delimited<tcp::socket>> codec;
  tcp::socket peer{io};

  // With close_after the codec meets end of stream after the script. Without it the connection
  // stays open, so a read past the script has to wait.
  explicit Scripted(const std::string& script, bool close_after = true,
                    std::chrono::steady_clock::duration reply_timeout = k_reply_timeout) {
    auto [a, b] = test_support::socket_pair(io);
    codec.emplace(std::move(a), reply_timeout);
    peer = std::move(b);
    boost::asio::write(peer, boost::asio::buffer(script));
    // Closes the sending direction only; written() still needs to read from this socket.
    if (close_after) peer.shutdown(tcp::socket::shutdown_send);
  }

  // Receives one frame. The outer result tells failure from success, and the inner optional is
  // empty when the stream ended cleanly between frames.
  Received recv() {
    return test_support::run_on(
        io, [](Delimited<tcp::socket>* c) -> awaitable<Received> { co_return co_await c->recv_message(); }(&*codec));
  }
  // Everything the codec wrote, once it is dropped.
  std::string written() {
    // Dropping the codec closes its end of the connection, which is what lets the read below
    // finish.
    codec.reset();
    std::string out;
    boost::system::error_code ec;
    boost::asio::read(peer, boost::asio::dynamic_buffer(out), ec);
    return out;
  }
};

}  // namespace

TEST(Delimited, SendWritesCompactJsonAndOneDelimiter) {
  Scripted s("");
  const Uuid id = *Uuid::parse("00000000-0000-0000-0000-000000000001");
  auto sent = test_support::run_on(
      s.io, [](Delimited<tcp::socket>* c, Uuid accept_id) -> awaitable<dravik_lib::error::Result<void>> {
        auto r = co_await c->send(client_message::Hello{WithDomain{"a.example", 8080}});
        if (!r) co_return r;
        co_return co_await c->send(client_message::Accept{accept_id});
      }(&*s.codec, id));
  ASSERT_TRUE(sent);
  // One exact comparison covers the field order, the lack of spaces and the single delimiter after
  // each message.
  EXPECT_EQ(s.written(), frame(R"({"Hello":{"domain":"a.example","port":8080}})") +
                             frame(R"({"Accept":"00000000-0000-0000-0000-000000000001"})"));
}

TEST(Delimited, FramesInOneSegmentAreReadOneByOneThenEndOfStream) {
  // Both frames are sent in one write, so the codec must keep the second one while it returns the
  // first.
  Scripted s(frame(R"({"Hello":5000})") + frame(R"("Heartbeat")"));
  auto first = s.recv();
  // Checks for success and then for a message, because the double dereference below needs both.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, ServerMessage(server_message::Hello{5000}));
  auto second = s.recv();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, ServerMessage(server_message::Heartbeat{}));
  // The peer closed right after the last complete frame: no message, no error.
  auto third = s.recv();
  ASSERT_TRUE(third) << third.error().display();
  EXPECT_FALSE(*third);
}

TEST(Delimited, UnterminatedLastFrameAtEndOfStreamIsAnError) {
  // Whole, valid messages cut off before their delimiter: none is delivered.
  for (const std::string cut :
       {R"({"Error":"two"})", R"({"Connection":"00000000-0000-0000-0000-000000000001"})", R"("Heartbeat")", "x"}) {
    SCOPED_TRACE(cut);
    Scripted s(frame(R"({"Error":"one"})") + cut);
    EXPECT_EQ(**s.recv(), ServerMessage(server_message::Error{"one"}));
    auto refused = s.recv();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().core().kind(), Kind::Other);
    EXPECT_EQ(refused.error().display(), "An unexpected error occurred: the stream ended inside a frame");
  }
}

TEST(Delimited, FrameLengthLimitIs256Bytes) {
  // The JSON around the text takes 12 characters, so the padding is 244 and the whole message
  // exactly 256.
  const std::string padding_256 = std::string(256 - std::string(R"({"Error":""})").size(), 'x');
  const std::string json_256 = R"({"Error":")" + padding_256 + R"("})";
  ASSERT_EQ(json_256.size(), 256u);
  {
    // The delimiter is not counted: this frame takes 257 bytes on the wire and is accepted. The
    // short frame behind it shows that the codec is still in step afterwards.
    Scripted s(frame(json_256) + frame(R"({"Hello":1})"));
    auto accepted = s.recv();
    ASSERT_TRUE(accepted) << accepted.error().display();
    EXPECT_EQ(**accepted, ServerMessage(server_message::Error{padding_256}));
    EXPECT_EQ(**s.recv(), ServerMessage(server_message::Hello{1}));
  }
  // One more x makes 257 bytes, the smallest size that must be refused.
  const std::string json_257 = R"({"Error":")" + padding_256 + R"(x"})";
  // An oversized message is refused with the same error whether or not its delimiter has already
  // arrived.
  for (const bool terminated : {false, true}) {
    // The peer keeps the stream open: the limit is found without waiting for more.
    Scripted s(terminated ? frame(json_257) : json_257, false);
    auto refused = s.recv();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().core().kind(), Kind::Other);
    EXPECT_EQ(refused.error().display(), "An unexpected error occurred: max chunk length exceeded");
  }
}

TEST(Delimited, UndecodableFrameIsAJsonError) {
  // The text is valid JSON but lacks the port that a Hello carries, so this tests the decoding of
  // the message and not only the syntax.
  Scripted s(frame(R"("Hello")"));
  auto result = s.recv();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().core().kind(), Kind::Json);
}

TEST(Delimited, RecvTimeoutGivesTimeoutWhileRecvMessageKeepsWaiting) {
  // The peer stays open and silent, so only the time limit can end the wait; end of stream would
  // give a different result.
  Scripted s("", false, std::chrono::milliseconds(300));
  auto timed = test_support::run_on(
      s.io, [](Delimited<tcp::socket>* c) -> awaitable<Received> { co_return co_await c->recv_timeout(); }(&*s.codec));
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().display(), "Timeout error: deadline has elapsed");

  // recv_message has no limit: it is still waiting when the peer speaks a second later.
  Scripted later("", false, std::chrono::milliseconds(300));
  // One second is well beyond the 300 ms limit, so recv_message would fail here if it applied that
  // limit.
  boost::asio::steady_timer delay(later.io, std::chrono::seconds(1));
  // The handler runs on the same io_context that recv() drives below, so the write happens while
  // the codec is waiting.
  delay.async_wait([&](auto) { boost::asio::write(later.peer, boost::asio::buffer(frame(R"({"Hello":7})"))); });
  auto waited = later.recv();
  ASSERT_TRUE(waited && *waited);
  EXPECT_EQ(**waited, ServerMessage(server_message::Hello{7}));
}

TEST(Delimited, IntoStreamReturnsTheBytesAfterTheLastFrame) {
  // The explicit length 9 is needed because the literal contains a zero byte; without it the
  // string would end after "raw".
  Scripted s(frame(R"({"Hello":1})") + std::string("raw\0bytes", 9), false);
  EXPECT_EQ(**s.recv(), ServerMessage(server_message::Hello{1}));
  // Called on an rvalue because it takes the codec apart; from here on the connection is used
  // through parts.stream. The zero byte in the leftover must not be taken for a delimiter.
  auto parts = std::move(*s.codec).into_stream();
  EXPECT_EQ(parts.leftover, std::string("raw\0bytes", 9));
  // The stream is the same connection: it still reaches the peer.
  boost::asio::write(parts.stream, boost::asio::buffer(std::string("back")));
  std::string got(4, '\0');
  // Reads exactly the four bytes that got has room for, so it finishes although the connection
  // stays open.
  boost::asio::read(s.peer, boost::asio::buffer(got));
  EXPECT_EQ(got, "back");
}

TEST(Delimited, ServerCodecWritesServerMessagesAndReadsClientMessages) {
  boost::asio::io_context io;
  auto [a, b] = test_support::socket_pair(io);
  ServerDelimited<tcp::socket> server(std::move(a));
  Delimited<tcp::socket> client(std::move(b));
  auto result =
      test_support::run_on(io, [](ServerDelimited<tcp::socket>* srv, Delimited<tcp::socket>* cli) -> awaitable<bool> {
        // One coroutine plays both ends in turn. This works because such small messages fit the
        // socket buffers, so a send completes before the other side reads.
        if (!co_await cli->send(client_message::Hello{WithDomain{"a.example", 0}})) co_return false;
        auto hello = co_await srv->recv_timeout();
        if (!hello || !*hello || **hello != ClientMessage(client_message::Hello{WithDomain{"a.example", 0}}))
          co_return false;
        // Both replies are sent before the client reads either one, so it also has to separate
        // them and keep their order.
        if (!co_await srv->send(server_message::Heartbeat{})) co_return false;
        if (!co_await srv->send(server_message::Hello{40123})) co_return false;
        auto beat = co_await cli->recv_timeout();
        auto reply = co_await cli->recv_timeout();
        // Despite the spacing this reads as beat && *beat && **beat: success, then presence, then
        // content, each needed before the next may be evaluated.
        co_return beat&&* beat&&** beat == ServerMessage(server_message::Heartbeat{}) &&
            reply&&* reply&&** reply == ServerMessage(server_message::Hello{40123});
      }(&server, &client));
  EXPECT_TRUE(result);
}
