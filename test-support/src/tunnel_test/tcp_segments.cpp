// TCP_INFO from the kernel's own header: glibc's struct tcp_info stops before
// the segment counters, and the two headers cannot meet in one file with Asio.
#include "tunnel_test/tcp_segments.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace tunnel_test {

std::int64_t data_segments_in(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return -1;
  if (size < offsetof(tcp_info, tcpi_data_segs_in) + sizeof info.tcpi_data_segs_in) return -1;
  return info.tcpi_data_segs_in;
}

}  // namespace tunnel_test
