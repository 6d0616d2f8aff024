// TCP_INFO byte counts. A unit of its own: the kernel's <linux/tcp.h> has the
// byte counters that glibc's <netinet/tcp.h> lacks, and the two cannot meet in
// one unit (Asio includes the latter).
#include "tcp_bytes.hpp"

#include <linux/in.h>
#include <linux/tcp.h>
#include <sys/socket.h>

#include <algorithm>

namespace dravik_lib::client {

namespace {

// The kernel's TCP states (include/net/tcp_states.h) in which the peer's FIN
// has arrived; CLOSE also follows an orderly end of both directions.
bool fin_received(unsigned state) {
  constexpr unsigned close = 7, close_wait = 8, last_ack = 9, closing = 11;
  return state == close || state == close_wait || state == last_ack || state == closing;
}

}  // namespace

TcpBytes tcp_bytes(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return {};
  // The kernel counts the SYN and the FIN in its sequence space: bytes_acked
  // holds one more for the SYN (and one more once our FIN is acknowledged),
  // bytes_received one more once the peer's FIN arrived. Data sent (less
  // retransmissions) bounds what was acknowledged.
  const std::uint64_t sent = info.tcpi_bytes_sent - info.tcpi_bytes_retrans;
  const std::uint64_t acked = info.tcpi_bytes_acked > 0 ? info.tcpi_bytes_acked - 1 : 0;
  std::uint64_t received = info.tcpi_bytes_received;
  if (received > 0 && fin_received(info.tcpi_state)) --received;
  return {std::min(acked, sent), received};
}

}  // namespace dravik_lib::client
