// The kernel's byte counts of one TCP socket.
#pragma once

#include <cstdint>

namespace dravik_lib::client {

struct TcpBytes {
  std::uint64_t acked = 0;     // data sent and acknowledged by the peer
  std::uint64_t received = 0;  // data received from the peer
};

// TCP_INFO of `fd`; zeros when the socket cannot say.
TcpBytes tcp_bytes(int fd);

}  // namespace dravik_lib::client
