// The KeyUpdate flood.
#include "tunnel_test/key_update_flood.hpp"

#include <openssl/err.h>

#include <fstream>
#include <string>

namespace tunnel_test {

std::chrono::milliseconds flood_key_updates(SSL* ssl, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < limit) {
    if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1) break;
    // Sends the KeyUpdate; fails once the peer has cut the connection.
    if (SSL_do_handshake(ssl) != 1) break;
  }
  ERR_clear_error();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace tunnel_test
