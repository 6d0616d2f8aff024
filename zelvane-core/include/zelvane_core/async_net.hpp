// Networking types that cannot throw: their default completion token is
// `as_tuple(use_awaitable)`, so `auto [ec, n] = co_await socket.async_read_some(buffer);`
// needs no token at the call site and every error comes back as a value.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace zelvane_core::async {

// The default token of the types below (the same token as `use_nothrow`).
using nothrow_awaitable_t = boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>;

// A TCP socket, acceptor, resolver and timer whose operations, awaited without
// a token, yield a tuple led by the error code. They move to and from the
// plain Asio types (`tcp::socket socket = std::move(nothrow_socket);`), so an
// interface may keep the plain type while its body uses these.
using tcp_socket = nothrow_awaitable_t::as_default_on_t<boost::asio::ip::tcp::socket>;
using tcp_acceptor = nothrow_awaitable_t::as_default_on_t<boost::asio::ip::tcp::acceptor>;
using tcp_resolver = nothrow_awaitable_t::as_default_on_t<boost::asio::ip::tcp::resolver>;
using steady_timer = nothrow_awaitable_t::as_default_on_t<boost::asio::steady_timer>;

// Closes `socket` without a reset, so the peer can read what was sent last (an
// alert, an Error, a reply): our side is shut for sending, then whatever the
// peer still sends is read and dropped until it closes too or `limit` passes.
boost::asio::awaitable<void> drain_and_close(boost::asio::ip::tcp::socket& socket,
                                             std::chrono::steady_clock::duration limit);

}  // namespace zelvane_core::async
