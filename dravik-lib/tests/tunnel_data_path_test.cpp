// The data path of a forwarded connection under TLS peers that do more than
// ours: the real client joined to a plain OpenSSL tunnel server that sends
// KeyUpdate requests and tickets while the client's socket is full, ends its
// side while data still flows back, cuts a record short, or asks for a
// renegotiation. Half-closes travel both ways; only close_notify is a clean end.
// The half-close end to end through `zelvane mirror` is in mirror_half_close_test.cpp.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <thread>

#include "dravik_lib/client.hpp"
#include "test_support/devserver.hpp"
#include "test_support/process.hpp"
#include "tunnel_test/raw_tls_server.hpp"
#include "tunnel_test/tunnel_fixture.hpp"

using namespace tunnel_test;
using End = Connection::End;

namespace {

// What the server read on the forwarded connection and how its input ended.
struct ServerSeen {
  std::string bytes;
  bool close_notify = false;  // ended by close_notify (else by an error)
  std::string error;          // OpenSSL's reason when it ended by an error
};

// Reads until close_notify or an error.
ServerSeen read_to_end(SSL* ssl) {
  ServerSeen seen;
  char buffer[16384];
  for (;;) {
    std::size_t n = 0;
    if (SSL_read_ex(ssl, buffer, sizeof buffer, &n) == 1) {
      seen.bytes.append(buffer, n);
      continue;
    }
    const int reason = SSL_get_error(ssl, 0);
    seen.close_notify = reason == SSL_ERROR_ZERO_RETURN;
    if (const unsigned long code = ERR_get_error())
      seen.error = ERR_reason_error_string(code) ? ERR_reason_error_string(code) : "?";
    ERR_clear_error();
    return seen;
  }
}

// Sends `bytes` as one record but puts only its first half on the wire.
void send_half_a_record(SSL* ssl, int fd, const std::string& bytes) {
  BIO* memory = BIO_new(BIO_s_mem());
  SSL_set0_wbio(ssl, memory);
  write_all(ssl, bytes);
  char* record = nullptr;
  const long size = BIO_get_mem_data(memory, &record);
  ::send(fd, record, static_cast<std::size_t>(size / 2), MSG_NOSIGNAL);
}

// Waits until the client gives up on the connection (or a while passes).
void wait_for_client_close(int fd) {
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, 0) > 0) {
  }
}

constexpr std::size_t k_big = 24 << 20;  // more than loopback socket buffers hold, so writes meet a full socket
const std::string k_upload = pattern(k_big, 1);
const std::string k_small_upload = pattern(1 << 20, 2);

struct Case {
  std::string name{};
  bool tls12_only = false;
  const std::string* upload = nullptr;  // what the local service sends
  bool half_close = false;              // the local service then shuts down its sending side
  // The server's side of the forwarded connection; fills `seen` with what it read.
  std::function<void(SSL*, int, ServerSeen& seen)> server{};
  // What the local service must receive and how its input must end.
  std::string reply{};
  End local_end = End::clean;
  bool reply_may_be_cut = false;  // a reset may drop the tail of `reply`
  // What the server must read (nullptr: not checked), whether close_notify ends
  // it, and a part of its error text when an error does.
  const std::string* server_reads = nullptr;
  bool server_sees_close_notify = false;
  std::string server_error{};
};

std::vector<Case> data_path_cases() {
  return {
      {.name = "KeyUpdate and ticket while the client's writes meet a full socket",
       .upload = &k_upload,
       .half_close = true,
       .server =
           [](SSL* ssl, int, ServerSeen& seen) {
             // Not reading yet: the client's socket fills while the requests arrive.
             std::this_thread::sleep_for(std::chrono::milliseconds(300));
             SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
             SSL_new_session_ticket(ssl);
             write_all(ssl, "updated;");
             SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
             write_all(ssl, "again;");
             seen = read_to_end(ssl);
             write_all(ssl, "got " + std::to_string(seen.bytes.size()));
             SSL_shutdown(ssl);
           },
       .reply = "updated;again;got " + std::to_string(k_big),
       .server_reads = &k_upload,
       .server_sees_close_notify = true},
      {.name = "half-closing upload with a slow reader, answered after its end",
       .upload = &k_upload,
       .half_close = true,
       .server =
           [](SSL* ssl, int, ServerSeen& seen) {
             std::this_thread::sleep_for(std::chrono::milliseconds(300));
             seen = read_to_end(ssl);
             write_all(ssl, "got " + std::to_string(seen.bytes.size()));
             SSL_shutdown(ssl);
           },
       .reply = "got " + std::to_string(k_big),
       .server_reads = &k_upload,
       .server_sees_close_notify = true},
      {.name = "close_notify while the upload still flows",
       .upload = &k_upload,
       .half_close = true,
       .server =
           [](SSL* ssl, int, ServerSeen& seen) {
             write_all(ssl, "early answer");
             SSL_shutdown(ssl);
             seen = read_to_end(ssl);
           },
       .reply = "early answer",
       .server_reads = &k_upload,
       .server_sees_close_notify = true},
      {.name = "FIN in the middle of a record",
       .upload = &k_small_upload,
       .server =
           [](SSL* ssl, int fd, ServerSeen&) {
             write_all(ssl, "whole record;");
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             send_half_a_record(ssl, fd, pattern(4000, 3));
             ::shutdown(fd, SHUT_WR);
             wait_for_client_close(fd);
           },
       .reply = "whole record;",
       .local_end = End::reset,
       .reply_may_be_cut = true},
      {.name = "reset in the middle of a record",
       .upload = &k_small_upload,
       .server =
           [](SSL* ssl, int fd, ServerSeen&) {
             write_all(ssl, "whole record;");
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             send_half_a_record(ssl, fd, pattern(4000, 4));
             // The server closes the socket after the script: with no linger, a reset.
             const linger abort{1, 0};
             ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
           },
       .reply = "whole record;",
       .local_end = End::reset,
       .reply_may_be_cut = true},
      {.name = "renegotiation requested during a two-way transfer",
       .tls12_only = true,
       .upload = &k_small_upload,
       .server =
           [](SSL* ssl, int, ServerSeen& seen) {
             write_all(ssl, pattern(1 << 20, 5));
             SSL_renegotiate(ssl);
             SSL_do_handshake(ssl);
             seen = read_to_end(ssl);
           },
       .reply = pattern(1 << 20, 5),
       .local_end = End::reset,
       .reply_may_be_cut = true,
       .server_error = "no renegotiation"},
  };
}

}  // namespace

TEST(TunnelDataPath, ForwardedConnectionSurvivesAnyTlsPeerAndEndsTruthfully) {
  for (const auto& c : data_path_cases()) {
    SCOPED_TRACE(c.name);
    Pki pki;
    pki.provision(k_domain);
    Listener local;
    ServerSeen seen;
    RawTlsServer server(pki, {c.tls12_only}, [&](SSL* ssl, int fd) { c.server(ssl, fd, seen); });
    Runtime runtime;
    auto client = runtime.block_on(Client::connect(pki.config(server.address(), local.port(), k_domain)));
    ASSERT_TRUE(client) << client.error().display();
    auto listening = runtime.start(std::move(*client).listen());

    auto service = local.accept(10s);
    ASSERT_TRUE(service) << server.failure();
    std::thread uploader([&] {
      try {
        service->send(*c.upload);
        if (c.half_close) service->shutdown_send();
      } catch (const std::exception&) {
        // the connection was cut under the upload: the ending is checked below
      }
    });
    const auto [got, end] = service->receive_to_end(15s);
    uploader.join();
    service->close();
    for (int i = 0; i < 200 && !server.script_done(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(server.script_done());
    EXPECT_EQ(server.failure(), "");

    EXPECT_EQ(end, c.local_end);
    if (c.reply_may_be_cut) {
      EXPECT_TRUE(c.reply.starts_with(got)) << got.size() << " bytes, not a prefix of the reply";
    } else {
      EXPECT_TRUE(got == c.reply) << got.size() << " bytes instead of " << c.reply.size();
    }
    if (c.server_reads) {
      EXPECT_TRUE(seen.bytes == *c.server_reads) << seen.bytes.size() << " of " << c.server_reads->size() << " bytes";
    }
    EXPECT_EQ(seen.close_notify, c.server_sees_close_notify) << seen.error;
    if (!c.server_error.empty()) {
      EXPECT_NE(seen.error.find(c.server_error), std::string::npos) << seen.error;
    }
    EXPECT_EQ(listening.wait_for(0s), std::future_status::timeout);  // the tunnel stays up
  }
}
