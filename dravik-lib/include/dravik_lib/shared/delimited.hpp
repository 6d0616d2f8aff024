// Delimited: the frame codec of the control protocol. One JSON message per
// frame, each frame ended by a single 0x00 byte; inbound frames are limited to
// 256 bytes. Works over any Asio async stream; the client instance writes
// ClientMessage and reads ServerMessage, ServerDelimited the opposite.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dravik_lib/error.hpp"
#include "dravik_lib/shared/messages.hpp"
#include "zelvane_core/async.hpp"
#include "zelvane_core/async_deadline.hpp"

namespace dravik_lib::shared {

// The byte that ends every frame.
inline constexpr char k_frame_delimiter = '\0';
// Longest inbound frame, not counting its delimiter.
inline constexpr std::size_t k_max_frame_length = 256;
// The error when the stream ends in the middle of a frame.
inline constexpr std::string_view k_unterminated_frame_text = "the stream ended inside a frame";
// How long a direct reply may take (recv_timeout).
inline constexpr std::chrono::seconds k_reply_timeout{10};

// The text of an I/O failure on a framed stream.
std::string stream_error_text(const boost::system::error_code& ec);
// True when `ec` means the stream ended (cleanly or by a truncated TLS close).
bool is_end_of_stream(const boost::system::error_code& ec);

// A stream taken out of its codec, with the bytes read but not consumed by a frame.
template <class Stream>
struct Unframed {
  Stream stream;
  std::string leftover;
};

template <class Stream, class Outgoing, class Incoming>
class BasicDelimited {
 public:
  // Wraps `stream`; `reply_timeout` is the limit of recv_timeout.
  explicit BasicDelimited(Stream stream, std::chrono::steady_clock::duration reply_timeout = k_reply_timeout)
      : stream_(std::move(stream)), reply_timeout_(reply_timeout) {}

  Stream& stream() { return stream_; }

  // Encodes `message`, appends the delimiter and writes the frame out in full.
  boost::asio::awaitable<error::Result<void>> send(Outgoing message) {
    auto text = encode_message(message);
    if (!text) co_return std::unexpected(std::move(text.error()));
    text->push_back(k_frame_delimiter);
    auto [ec, written] =
        co_await boost::asio::async_write(stream_, boost::asio::buffer(*text), zelvane_core::async::use_nothrow);
    if (ec) co_return std::unexpected(error::Error::from_stream(ec));
    co_return error::Result<void>{};
  }

  // The next message, without a time limit; nothing when the stream ended
  // cleanly with no further frame, an error when it ended inside one.
  boost::asio::awaitable<error::Result<std::optional<Incoming>>> recv_message() {
    auto frame = co_await recv_frame();
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    if (!*frame) co_return std::optional<Incoming>();
    auto message = decode_message<Incoming>(**frame);
    if (!message) co_return std::unexpected(std::move(message.error()));
    co_return std::optional<Incoming>(std::move(*message));
  }

  // recv_message under the reply limit, counted from the call; the limit
  // passing first is the Timeout error.
  boost::asio::awaitable<error::Result<std::optional<Incoming>>> recv_timeout() {
    auto outcome = co_await zelvane_core::async::with_deadline(recv_message(), reply_timeout_);
    if (!outcome) co_return std::unexpected(error::Error(zelvane_core::error::Error::timeout(), error::Cause::timeout));
    co_return std::move(*outcome);
  }

  // Ends the framed phase: the stream and the bytes not consumed by a frame.
  Unframed<Stream> into_stream() && {
    std::string leftover = buffer_.substr(consumed_);
    return {std::move(stream_), std::move(leftover)};
  }

 private:
  // The next frame's text, nothing at a clean end of stream, or an error when
  // the stream ends before the frame's delimiter.
  boost::asio::awaitable<error::Result<std::optional<std::string>>> recv_frame() {
    constexpr std::size_t k_read_chunk = 512;
    for (;;) {
      const std::string_view pending = std::string_view(buffer_).substr(consumed_);
      const std::string_view window = pending.substr(0, k_max_frame_length + 1);
      const auto end = window.find(k_frame_delimiter);
      if (end != std::string_view::npos) {
        std::string frame(pending.substr(0, end));
        consumed_ += end + 1;
        compact();
        co_return std::optional<std::string>(std::move(frame));
      }
      if (pending.size() > k_max_frame_length) {
        co_return std::unexpected(
            error::Error(zelvane_core::error::Error::other("max chunk length exceeded"), error::Cause::protocol));
      }
      // Asio does not promise a second end-of-stream report, so it is remembered.
      if (ended_) co_return std::optional<std::string>();
      compact();
      const std::size_t old_size = buffer_.size();
      buffer_.resize(old_size + k_read_chunk);
      auto [ec, n] = co_await stream_.async_read_some(boost::asio::buffer(buffer_.data() + old_size, k_read_chunk),
                                                      zelvane_core::async::use_nothrow);
      buffer_.resize(old_size + n);
      if (ec && is_end_of_stream(ec)) {
        ended_ = true;
        if (buffer_.size() == consumed_) co_return std::optional<std::string>();
        // A frame is only complete with its delimiter: a cut-off message is
        // never acted on, whatever it would have said.
        co_return std::unexpected(error::Error(
            zelvane_core::error::Error::other(std::string(k_unterminated_frame_text)), error::Cause::protocol));
      }
      if (ec) co_return std::unexpected(error::Error::from_stream(ec));
    }
  }

  // Drops consumed bytes so the buffer only holds the unread tail.
  void compact() {
    if (consumed_ == 0) return;
    buffer_.erase(0, consumed_);
    consumed_ = 0;
    if (buffer_.empty()) buffer_.shrink_to_fit();
  }

  Stream stream_;
  std::chrono::steady_clock::duration reply_timeout_;
  std::string buffer_;
  std::size_t consumed_ = 0;
  bool ended_ = false;
};

// The client's codec: writes ClientMessage, reads ServerMessage.
template <class Stream>
using Delimited = BasicDelimited<Stream, ClientMessage, ServerMessage>;

// A server's codec: writes ServerMessage, reads ClientMessage.
template <class Stream>
using ServerDelimited = BasicDelimited<Stream, ServerMessage, ClientMessage>;

}  // namespace dravik_lib::shared
