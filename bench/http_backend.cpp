// http_backend: a small loopback HTTP/1.1 server for the benchmarks. Answers
// every request with a fixed 13-byte body, keeps connections alive unless the
// client asks to close, and holds idle connections open at no cost beyond the
// socket. One thread, handler-driven, so it is never the bottleneck it measures.
#include <boost/asio.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view k_keep_alive =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\nHello, world\n";
constexpr std::string_view k_close =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\nConnection: close\r\n\r\nHello, world\n";

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(tcp::socket socket) : socket_(std::move(socket)) {}

  void start() { wait(); }

 private:
  // Waits without a buffer, so idle connections cost only their socket.
  void wait() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->read();
    });
  }

  void read() {
    if (!buffer_) buffer_ = std::make_unique<std::array<char, 8192>>();
    socket_.async_read_some(asio::buffer(buffer_->data() + used_, buffer_->size() - used_),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                              if (ec) return;
                              self->used_ += n;
                              self->answer();
                            });
  }

  // Answers every complete request in the buffer.
  void answer() {
    const std::string_view data(buffer_->data(), used_);
    const auto end = data.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      if (used_ == buffer_->size()) return;  // a header too large for the benchmark: drop the connection
      return read();
    }
    const std::string_view head = data.substr(0, end);
    close_ = head.find("Connection: close") != std::string_view::npos ||
             head.find("connection: close") != std::string_view::npos;
    const std::size_t consumed = end + 4;
    std::memmove(buffer_->data(), buffer_->data() + consumed, used_ - consumed);
    used_ -= consumed;
    const auto reply = close_ ? k_close : k_keep_alive;
    asio::async_write(socket_, asio::buffer(reply),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        if (ec) return;
                        if (self->close_) {
                          boost::system::error_code ignored;
                          self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                          return;
                        }
                        if (self->used_ > 0) return self->answer();
                        self->buffer_.reset();
                        self->wait();
                      });
  }

  tcp::socket socket_;
  std::unique_ptr<std::array<char, 8192>> buffer_;
  std::size_t used_ = 0;
  bool close_ = false;
};

void accept(tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](boost::system::error_code ec, tcp::socket socket) {
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      std::make_shared<Connection>(std::move(socket))->start();
    }
    accept(acceptor);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: http_backend ADDRESS PORT\n");
    return 2;
  }
  try {
    asio::io_context io(1);
    tcp::acceptor acceptor(io);
    const tcp::endpoint endpoint(asio::ip::make_address(argv[1]), static_cast<unsigned short>(std::atoi(argv[2])));
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(4096);
    accept(acceptor);
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http_backend: %s\n", e.what());
    return 1;
  }
}
