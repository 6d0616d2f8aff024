// Keepalive and user-timeout options, and the kernel's view of a peer
// (TCP_INFO and the send queue's length), on Linux. Elsewhere the options are
// those the platform has and every peer counts as answering.
#include "dravik_lib/shared/tcp_liveness.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>

#ifdef __linux__
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif

namespace dravik_lib::shared {

void apply_keepalive(int fd, const Keepalive& keepalive) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  const int idle = static_cast<int>(keepalive.idle.count());
  const int interval = static_cast<int>(keepalive.interval.count());
  const int probes = keepalive.probes;
#ifdef TCP_KEEPIDLE
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
#elif defined(TCP_KEEPALIVE)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof idle);
#endif
#ifdef TCP_KEEPINTVL
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#endif
}

void apply_user_timeout(int fd, std::chrono::milliseconds limit) {
#ifdef TCP_USER_TIMEOUT
  const unsigned value = static_cast<unsigned>(limit.count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, sizeof value);
#else
  (void)fd;
  (void)limit;
#endif
}

#ifdef __linux__

namespace {

bool read_info(int fd, tcp_info& info) {
  socklen_t size = sizeof info;
  info = {};
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0;
}

std::uint64_t send_queue(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::uint64_t>(queued);
}

}  // namespace

PeerState tcp_peer_state(int fd, std::chrono::milliseconds limit) {
  if (send_queue(fd) == 0) return PeerState::idle;
  tcp_info info;
  if (!read_info(fd, info)) return PeerState::answering;
  // A living peer answers each window probe and acknowledges each
  // retransmission, which resets both counts; a vanished one leaves them up.
  const bool unanswered = info.tcpi_probes > 0 || info.tcpi_retransmits > 0;
  const bool quiet = std::chrono::milliseconds(info.tcpi_last_ack_recv) >= limit;
  return unanswered && quiet ? PeerState::silent : PeerState::answering;
}

TcpDelivery tcp_delivery(int fd) {
  tcp_info info;
  if (!read_info(fd, info)) return {};
  return {.acknowledged = info.tcpi_bytes_acked, .outstanding = send_queue(fd)};
}

#else

PeerState tcp_peer_state(int, std::chrono::milliseconds) {
  return PeerState::answering;
}

TcpDelivery tcp_delivery(int) {
  return {};
}

#endif

}  // namespace dravik_lib::shared
