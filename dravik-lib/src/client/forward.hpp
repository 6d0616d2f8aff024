// The set-up of one forwarded connection: its TLS connection to the server,
// the challenge, Accept, and the local connect, run while the server side is
// set up; and the diagnostic event of how a forwarded connection ended.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>

#include "context.hpp"
#include "dravik_lib/shared/tls_stream.hpp"
#include "dravik_lib/shared/uuid.hpp"

namespace dravik_lib::client {

// A forwarded connection ready for copying, or, for a refused one, claimed
// with Accept and nothing more.
struct Prepared {
  Prepared(std::optional<boost::asio::ip::tcp::socket> local_socket, shared::TlsStream server_stream)
      : local(std::move(local_socket)), server(std::move(server_stream)) {}
  std::optional<boost::asio::ip::tcp::socket> local;  // empty when refused
  shared::TlsStream server;
};

// Sets up forwarded connection `id`; with `refuse`, claims it without a local
// connect. When the server side fails, the local connect is cancelled at once.
// (The optional only makes the result default-constructible, as co_spawn requires.)
boost::asio::awaitable<std::optional<error::Result<Prepared>>> set_up_connection(ContextPtr context, shared::Uuid id,
                                                                                 bool refuse);

// How a forwarded connection ended, as a diagnostic event.
void report_exit(const std::string& id_text, const error::Result<void>& result);

}  // namespace dravik_lib::client
