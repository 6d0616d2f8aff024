// delay_relay: a TCP relay for the benchmarks that holds every chunk for a fixed
// time in each direction, so that a client on loopback meets its server across
// the round trips of a distant network (this kernel has no netem).
//
//   delay_relay LISTEN_ADDR LISTEN_PORT TARGET_ADDR TARGET_PORT DELAY_MS [LOG_FILE]
//
// Each accepted connection gets its own connection to the target. Bytes read
// from one side are queued with the time they are due (arrival + DELAY_MS) and
// written to the other side in order once due; an end of stream travels the
// same way and becomes a half-close (shutdown of the sending side), so a peer
// that half-closes keeps receiving. A full queue stops reading, like a full
// window would.
//
// The TCP handshake across the emulated link costs one round trip before the
// client may send, and the server sees the connection only when the client's
// ACK arrives, one and a half round trips after the SYN. Here the client's
// connect returns at once, so the relay connects to the target only after
// 3 x DELAY_MS and treats the client's first bytes as sent no earlier than
// 2 x DELAY_MS after the accept. A new connection through the relay therefore
// costs what it would cost on the real link.
//
// With LOG_FILE, every chunk is logged as "<ms since start> <connection> <c>s|s>c> <bytes>"
// at the time it was read ("0" bytes is the end of stream), to count round trips.
#include <boost/asio.hpp>
#include <boost/asio/experimental/channel.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t k_chunk = 65536;
constexpr std::size_t k_queue_chunks = 64;

// A chunk of one direction; no bytes means the end of the stream.
struct Chunk {
  Clock::time_point due;
  std::vector<char> bytes;
};
using Queue = asio::experimental::channel<void(boost::system::error_code, Chunk)>;

struct Settings {
  tcp::endpoint target;
  Clock::duration delay;
  Clock::time_point start;
  std::FILE* log = nullptr;
};

// One relayed connection: both sockets and a queue per direction.
struct Relayed {
  Relayed(tcp::socket client_socket, unsigned number)
      : client(std::move(client_socket)),
        server(client.get_executor()),
        to_server(client.get_executor(), k_queue_chunks),
        to_client(client.get_executor(), k_queue_chunks),
        id(number) {}
  tcp::socket client;
  tcp::socket server;
  Queue to_server;
  Queue to_client;
  unsigned id;
};

void log_chunk(const Settings& settings, unsigned id, const char* direction, std::size_t bytes) {
  if (!settings.log) return;
  const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - settings.start).count();
  std::fprintf(settings.log, "%.3f %u %s %zu\n", ms, id, direction, bytes);
  std::fflush(settings.log);
}

// Reads one side until its end and queues every chunk, due `delay` after it was
// read or after `not_before`, whichever is later.
awaitable<void> read_side(std::shared_ptr<Relayed> conn, tcp::socket& from, Queue& queue, const Settings& settings,
                          Clock::time_point not_before, const char* direction) {
  std::array<char, k_chunk> buffer;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), nothrow);
    if (ec) n = 0;
    log_chunk(settings, conn->id, direction, n);
    Chunk chunk{std::max(Clock::now(), not_before) + settings.delay,
                std::vector<char>(buffer.data(), buffer.data() + n)};
    auto [send_ec] = co_await queue.async_send(boost::system::error_code{}, std::move(chunk), nothrow);
    if (n == 0 || send_ec) co_return;
  }
}

// Writes the queued chunks of one direction to `to`, each once it is due, and
// half-closes `to` at the end. After a failed write it keeps draining the queue
// and stops the reading side, so the reader is never left blocked.
awaitable<void> write_side(std::shared_ptr<Relayed> /*keeps the connection*/, tcp::socket& to, tcp::socket& from,
                           Queue& queue) {
  asio::steady_timer timer(to.get_executor());
  bool failed = false;
  for (;;) {
    auto [ec, chunk] = co_await queue.async_receive(nothrow);
    if (ec) co_return;
    if (!failed) {
      timer.expires_at(chunk.due);
      co_await timer.async_wait(nothrow);
    }
    boost::system::error_code ignored;
    if (chunk.bytes.empty()) {
      if (!failed) to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (failed) continue;
    auto [write_ec, n] = co_await asio::async_write(to, asio::buffer(chunk.bytes), nothrow);
    if (write_ec) {
      failed = true;
      from.shutdown(tcp::socket::shutdown_receive, ignored);
    }
  }
}

awaitable<void> relay(std::shared_ptr<Relayed> conn, const Settings& settings) {
  const auto accepted = Clock::now();
  const auto executor = conn->client.get_executor();
  asio::co_spawn(executor,
                 read_side(conn, conn->client, conn->to_server, settings, accepted + 2 * settings.delay, "c>s"),
                 asio::detached);
  asio::steady_timer handshake(executor, accepted + 3 * settings.delay);
  co_await handshake.async_wait(nothrow);
  auto [ec] = co_await conn->server.async_connect(settings.target, nothrow);
  if (ec) {
    std::fprintf(stderr, "delay_relay: connect to target: %s\n", ec.message().c_str());
    boost::system::error_code ignored;
    conn->client.close(ignored);
    conn->to_server.close();
    co_return;
  }
  boost::system::error_code ignored;
  conn->server.set_option(tcp::no_delay(true), ignored);
  asio::co_spawn(executor, write_side(conn, conn->server, conn->client, conn->to_server), asio::detached);
  asio::co_spawn(executor, read_side(conn, conn->server, conn->to_client, settings, accepted, "s>c"), asio::detached);
  asio::co_spawn(executor, write_side(conn, conn->client, conn->server, conn->to_client), asio::detached);
}

awaitable<void> accept_loop(tcp::acceptor& acceptor, const Settings& settings) {
  for (unsigned id = 1;; ++id) {
    auto [ec, socket] = co_await acceptor.async_accept(nothrow);
    if (ec) {
      std::fprintf(stderr, "delay_relay: accept: %s\n", ec.message().c_str());
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Relayed>(std::move(socket), id);
    asio::co_spawn(acceptor.get_executor(), relay(std::move(conn), settings), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: %s LISTEN_ADDR LISTEN_PORT TARGET_ADDR TARGET_PORT DELAY_MS [LOG_FILE]\n", argv[0]);
    return 2;
  }
  Settings settings;
  settings.target = tcp::endpoint(asio::ip::make_address(argv[3]), static_cast<unsigned short>(std::atoi(argv[4])));
  settings.delay =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(std::atof(argv[5])));
  settings.start = Clock::now();
  if (argc == 7) {
    settings.log = std::fopen(argv[6], "w");
    if (!settings.log) {
      std::perror(argv[6]);
      return 1;
    }
  }
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  const tcp::endpoint listen(asio::ip::make_address(argv[1]), static_cast<unsigned short>(std::atoi(argv[2])));
  acceptor.open(listen.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(listen);
  acceptor.listen(1024);
  asio::co_spawn(io, accept_loop(acceptor, settings), asio::detached);
  io.run();
}
