// TCP_INFO byte counts. A unit of its own: the kernel's <linux/tcp.h> has the
// byte counters that glibc's <netinet/tcp.h> lacks, and the two cannot meet in
// one unit (Asio includes the latter).
#include "tcp_bytes.hpp"

#include <linux/in.h>
#include <linux/tcp.h>
#include <sys/socket.h>

namespace dravik_lib::client {

TcpBytes tcp_bytes(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return {};
  return {info.tcpi_bytes_acked, info.tcpi_bytes_received};
}

}  // namespace dravik_lib::client
