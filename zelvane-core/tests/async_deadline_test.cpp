// The deadline helper and the no-throw networking types: the work's result
// when it ends first, TimedOut (with the work cancelled) when the watchdog
// does, socket, acceptor and timer errors as values, draining before a close
// and counted slots.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <chrono>
#include <string>

#include "test_support/async.hpp"
#include "zelvane_core/async_deadline.hpp"
#include "zelvane_core/async_net.hpp"
#include "zelvane_core/slots.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
namespace async = zelvane_core::async;

namespace {

asio::awaitable<int> answer_after(std::chrono::milliseconds pause) {
  async::steady_timer timer(co_await asio::this_coro::executor, pause);
  co_await timer.async_wait();
  co_return 42;
}

asio::awaitable<void> nothing_after(std::chrono::milliseconds pause, bool& finished) {
  async::steady_timer timer(co_await asio::this_coro::executor, pause);
  auto [ec] = co_await timer.async_wait();
  finished = !ec;  // a cancelled wait ends with operation_aborted
}

}  // namespace

TEST(AsyncDeadline, GivesTheWorkResultOrTimedOut) {
  struct Case {
    std::chrono::milliseconds work;
    std::chrono::milliseconds limit;
    bool timed_out;
  };
  const Case cases[] = {{0ms, 5s, false}, {10ms, 5s, false}, {5s, 20ms, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.work.count());
    const auto started = std::chrono::steady_clock::now();
    auto outcome = test_support::run_sync(async::with_deadline(answer_after(c.work), c.limit));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);  // a lost race never waits for the loser
    ASSERT_EQ(outcome.has_value(), !c.timed_out);
    if (outcome) {
      EXPECT_EQ(*outcome, 42);
    }
  }
}

TEST(AsyncDeadline, VoidWorkReportsOnlyWhetherItFinished) {
  bool finished = false;
  auto done = test_support::run_sync(async::with_deadline(nothing_after(1ms, finished), 5s));
  EXPECT_TRUE(done.has_value());
  EXPECT_TRUE(finished);

  finished = false;
  auto late = test_support::run_sync(async::with_deadline(nothing_after(5s, finished), 10ms));
  EXPECT_FALSE(late.has_value());
  EXPECT_FALSE(finished);
}

TEST(AsyncDeadline, CancelsASocketReadThatLosesAndGivesErrorsAsValues) {
  asio::io_context io;
  auto [left, right] = test_support::socket_pair(io);
  auto task = [](tcp::socket plain_left, tcp::socket plain_right) -> asio::awaitable<bool> {
    async::tcp_socket reader(std::move(plain_left));
    char byte = 0;
    // Nothing arrives: the watchdog wins and the read is cancelled.
    auto silent = co_await async::with_deadline(reader.async_read_some(asio::buffer(&byte, 1)), 20ms);
    EXPECT_FALSE(silent.has_value());

    // One byte arrives: the read's own [ec, n] comes back.
    async::tcp_socket writer(std::move(plain_right));
    auto [write_ec, written] = co_await writer.async_write_some(asio::buffer("x", 1));
    EXPECT_FALSE(write_ec);
    auto read = co_await async::with_deadline(reader.async_read_some(asio::buffer(&byte, 1)), 5s);
    EXPECT_TRUE(read.has_value());
    if (!read) co_return false;
    auto [read_ec, n] = *read;
    EXPECT_FALSE(read_ec);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(byte, 'x');

    // The peer gone: end of stream as a value, not an exception.
    writer.close();
    auto [eof_ec, none] = co_await reader.async_read_some(asio::buffer(&byte, 1));
    EXPECT_EQ(eof_ec, asio::error::eof);
    EXPECT_EQ(none, 0u);
    co_return true;
  };
  test_support::run_on(io, task(std::move(left), std::move(right)));
}

TEST(AsyncNet, AcceptorResolverAndTimerReportErrorsAsValues) {
  auto task = []() -> asio::awaitable<bool> {
    auto executor = co_await asio::this_coro::executor;
    async::tcp_acceptor acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    async::tcp_socket client(executor);
    auto [connect_ec] = co_await client.async_connect(acceptor.local_endpoint());
    EXPECT_FALSE(connect_ec);
    auto [accept_ec, accepted] = co_await acceptor.async_accept();
    EXPECT_FALSE(accept_ec);
    static_assert(std::is_same_v<decltype(accepted), async::tcp_socket>);
    tcp::socket plain = std::move(accepted);  // back to the plain type for an interface
    EXPECT_TRUE(plain.is_open());

    acceptor.close();
    auto [closed_ec, none] = co_await acceptor.async_accept();
    EXPECT_TRUE(closed_ec);

    async::tcp_resolver resolver(executor);
    auto [resolve_ec, results] = co_await resolver.async_resolve("127.0.0.1", "80");
    EXPECT_FALSE(resolve_ec);
    EXPECT_FALSE(results.empty());

    async::steady_timer timer(executor, 1ms);
    auto [wait_ec] = co_await timer.async_wait();
    EXPECT_FALSE(wait_ec);
    co_return true;
  };
  test_support::run_sync(task());
}

TEST(AsyncNet, DrainAndCloseLetsThePeerReadTheLastBytesAndEndsAtTheLimit) {
  asio::io_context io;
  auto [ours, theirs] = test_support::socket_pair(io);
  auto task = [](tcp::socket own, tcp::socket peer) -> asio::awaitable<bool> {
    async::tcp_socket writer(std::move(own));
    co_await writer.async_write_some(asio::buffer("bye", 3));
    // The peer keeps sending and never closes: the limit ends the drain.
    async::tcp_socket other(std::move(peer));
    co_await other.async_write_some(asio::buffer("unread", 6));
    tcp::socket plain = std::move(writer);
    const auto started = std::chrono::steady_clock::now();
    co_await async::drain_and_close(plain, 50ms);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 40ms);
    EXPECT_FALSE(plain.is_open());
    // What was sent before the close arrives whole, then the end of stream.
    char got[8] = {};
    auto [ec, n] = co_await asio::async_read(other, asio::buffer(got, 3));
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(got, n), "bye");
    auto [end_ec, none] = co_await other.async_read_some(asio::buffer(got));
    EXPECT_EQ(end_ec, asio::error::eof);
    co_return true;
  };
  test_support::run_on(io, task(std::move(ours), std::move(theirs)));
}

TEST(Slots, CountWhileHeldAndRefusePastTheCap) {
  auto count = std::make_shared<std::atomic<std::size_t>>(0);
  {
    zelvane_core::slots::Slot first(count);
    auto second = zelvane_core::slots::Slot::try_take(count, 2);
    ASSERT_TRUE(second);
    EXPECT_EQ(count->load(), 2u);
    EXPECT_FALSE(zelvane_core::slots::Slot::try_take(count, 2));  // full: nothing counted
    EXPECT_EQ(count->load(), 2u);
    auto moved = std::move(*second);
    EXPECT_EQ(count->load(), 2u);                                // a moved slot is counted once
    EXPECT_TRUE(zelvane_core::slots::Slot::try_take(count, 0));  // no cap
  }
  EXPECT_EQ(count->load(), 0u);
}
