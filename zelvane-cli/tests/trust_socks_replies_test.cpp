// A SOCKS5 proxy that answers in another protocol version: every reply's
// version byte is checked (the method choice, the user-name/password status,
// the CONNECT reply), so such a proxy is refused with a line naming it
// instead of having its bytes taken for a tunnel. The real zelvane executable
// against a scripted proxy on loopback.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "faults_support.hpp"

using namespace faults_test;
using zelvane_test::Account;

namespace {

// Reads exactly `size` bytes (less when the peer closes).
std::string receive_exactly(Socket& socket, std::size_t size) {
  std::string bytes;
  while (bytes.size() < size) {
    char chunk[256];
    const ssize_t n = ::recv(socket.fd(), chunk, std::min(sizeof chunk, size - bytes.size()), 0);
    if (n <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

TEST(TrustSocksReplies, EveryReplyOfAnotherVersionIsRefused) {
  Account account;
  account.login();
  struct Case {
    const char* name;
    bool with_user;
    std::string method_reply;
    std::string auth_reply;     // empty: no authentication step
    std::string connect_reply;  // empty: the proxy stops before
    std::string message;
  };
  const std::string connected_ipv4 = std::string("\x00\x00\x01\x7f\x00\x00\x01\x1f\x90", 9);
  const std::vector<Case> cases = {
      {"method choice of SOCKS4", false, std::string("\x04\x00", 2), "", "", "is not a SOCKS5 server"},
      {"authentication status of version 5", true, std::string("\x05\x02", 2), std::string("\x05\x00", 2), "",
       "sent an authentication reply of unknown version 5"},
      {"CONNECT reply of SOCKS4", false, std::string("\x05\x00", 2), "", "\x04" + connected_ipv4,
       "sent a CONNECT reply of version 4, not SOCKS5"},
      {"CONNECT reply of version 0", false, std::string("\x05\x00", 2), "", std::string(1, '\0') + connected_ipv4,
       "sent a CONNECT reply of version 0, not SOCKS5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service proxy(
        [&](Socket& socket, int) {
          receive_exactly(socket, c.with_user ? 4 : 3);
          socket.send(c.method_reply);
          if (!c.auth_reply.empty()) {
            const std::string head = receive_exactly(socket, 2);
            if (head.size() < 2) return;
            const std::string user = receive_exactly(socket, static_cast<unsigned char>(head[1]));
            const std::string length = receive_exactly(socket, 1);
            if (length.empty()) return;
            receive_exactly(socket, static_cast<unsigned char>(length[0]));
            socket.send(c.auth_reply);
          }
          if (c.connect_reply.empty()) return;
          const std::string request = receive_exactly(socket, 4);  // version, command, reserved, address type
          if (request.size() < 4) return;
          std::size_t rest = request[3] == 0x01 ? 4 : 16;
          if (request[3] == 0x03) {
            const std::string length = receive_exactly(socket, 1);
            if (length.empty()) return;
            rest = static_cast<unsigned char>(length[0]);
          }
          receive_exactly(socket, rest + 2);  // the address and the port
          socket.send(c.connect_reply);
          socket.receive_all(3s);
        },
        false);
    const std::string url =
        std::string("socks5h://") + (c.with_user ? "ann:secret@" : "") + "127.0.0.1:" + std::to_string(proxy.port());
    const auto result = account.zelvane({"mirror", "-p", "9", "--proxy", url, "app.localhost"});
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    EXPECT_NE(result.err.find("TCP connect error: proxy socks5h://127.0.0.1:" + std::to_string(proxy.port()) + " " +
                              c.message + "\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("secret"), std::string::npos) << result.err;
  }
}
