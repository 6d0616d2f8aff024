// Fuzzes the frame reader of the control connection over an in-memory stream
// that hands the input out in chunks of a size chosen by the input. Whatever
// the chunking, the reader yields exactly what splitting the bytes at each
// delimiter and decoding each frame on its own yields: the same messages, the
// same refusals, the 256-byte limit, the refusal of a frame cut off by the end
// of the stream. When it is taken out of the codec early, the leftover bytes and
// the unread rest of the stream are exactly the bytes after the last frame read.
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "dravik_lib/shared/delimited.hpp"

namespace {

namespace asio = boost::asio;
using namespace dravik_lib::shared;

// A read-only stream over a string that returns at most `chunk` bytes per
// read, then end of stream. Writes are accepted and dropped.
class ChunkedStream {
 public:
  using executor_type = asio::any_io_executor;

  ChunkedStream(executor_type executor, std::string data, std::size_t chunk)
      : executor_(std::move(executor)), data_(std::move(data)), chunk_(chunk) {}

  executor_type get_executor() const { return executor_; }
  std::string_view unread() const { return std::string_view(data_).substr(position_); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& into) {
          std::size_t n = std::min(chunk_, data_.size() - position_);
          n = asio::buffer_copy(into, asio::buffer(data_.data() + position_, n));
          position_ += n;
          const auto ec = n == 0 && asio::buffer_size(into) > 0 ? asio::error::eof : boost::system::error_code();
          asio::post(executor_, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, std::size_t n) {
          asio::post(executor_, [handler = std::move(handler), n]() mutable {
            std::move(handler)(boost::system::error_code(), n);
          });
        },
        token, asio::buffer_size(buffers));
  }

 private:
  executor_type executor_;
  std::string data_;
  std::size_t chunk_;
  std::size_t position_ = 0;
};

using Codec = Delimited<ChunkedStream>;
using Received = dravik_lib::error::Result<std::optional<ServerMessage>>;

// What the reader should yield for `bytes`, frame by frame, independently of chunking.
std::vector<Received> expected_results(std::string_view bytes, std::size_t limit) {
  std::vector<Received> out;
  while (out.size() < limit) {
    const auto end = bytes.find(k_frame_delimiter);
    const std::string_view frame = bytes.substr(0, end);
    if (frame.size() > k_max_frame_length) {
      out.push_back(std::unexpected(dravik_lib::error::Error(
          zelvane_core::error::Error::other("max chunk length exceeded"), dravik_lib::error::Cause::protocol)));
      return out;
    }
    if (end == std::string_view::npos && frame.empty()) {
      out.push_back(std::optional<ServerMessage>());
      return out;
    }
    if (end == std::string_view::npos) {
      out.push_back(std::unexpected(
          dravik_lib::error::Error(zelvane_core::error::Error::other(std::string(k_unterminated_frame_text)),
                                   dravik_lib::error::Cause::protocol)));
      return out;
    }
    auto message = decode_message<ServerMessage>(frame);
    if (!message) {
      out.push_back(std::unexpected(std::move(message.error())));
      return out;
    }
    out.push_back(std::optional<ServerMessage>(std::move(*message)));
    bytes.remove_prefix(end + 1);
  }
  return out;
}

bool same(const Received& a, const Received& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error().display() == b.error().display();
  return *a == *b;
}

// Reads up to `limit` messages, stopping at the first error or the end.
asio::awaitable<void> read_messages(Codec& codec, std::size_t limit, std::vector<Received>& out) {
  while (out.size() < limit) {
    out.push_back(co_await codec.recv_message());
    if (!out.back() || !*out.back()) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // First byte: read size (0 means whole reads); second: how many messages to read before unframing.
  const std::size_t chunk = data[0] == 0 ? size : data[0];
  const std::size_t limit = data[1] % 16 + 1;
  const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

  asio::io_context io;
  Codec codec(ChunkedStream(io.get_executor(), bytes, chunk));
  std::vector<Received> got;
  asio::co_spawn(io, read_messages(codec, limit, got), asio::detached);
  io.run();

  const auto expected = expected_results(bytes, limit);
  FUZZ_CHECK(got.size() == expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) FUZZ_CHECK(same(got[i], expected[i]));

  // After `limit` whole messages, nothing read ahead may be lost.
  if (got.size() == limit && got.back() && *got.back()) {
    std::size_t consumed = 0;
    for (std::size_t i = 0; i < limit; ++i) {
      const auto end = bytes.find(k_frame_delimiter, consumed);
      consumed = end == std::string::npos ? bytes.size() : end + 1;
    }
    auto unframed = std::move(codec).into_stream();
    FUZZ_CHECK(unframed.leftover + std::string(unframed.stream.unread()) == bytes.substr(consumed));
  }
  return 0;
}
