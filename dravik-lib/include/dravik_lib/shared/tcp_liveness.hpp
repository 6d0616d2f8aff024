// Telling a TCP peer that vanished from one that is alive but slow.
//
// A peer that stops reading closes its receive window; the kernel then sends
// window probes, which a living peer answers, and keeps the connection open
// for as long as it answers. TCP_USER_TIMEOUT would abort such a connection
// after its limit even though every probe was answered, so it is set only on
// connections whose peer never has a reason to hold our bytes back (the
// control connection, to which the client writes nothing after Hello).
// Everywhere else a vanished peer is found by keepalive while the connection
// is idle, and by tcp_peer_state while bytes wait for the peer: a peer that
// has acknowledged nothing for the limit while a retransmission or a window
// probe of ours is unanswered is gone.
#pragma once

#include <chrono>
#include <cstdint>

namespace dravik_lib::shared {

// TCP keepalive: a peer that vanished without FIN or RST while the connection
// was idle is noticed after idle + interval * probes (30 s with the defaults).
// Keepalive asks the peer's TCP stack, never the program on it, so a silent
// but living peer is never timed out.
struct Keepalive {
  std::chrono::seconds idle{15};
  std::chrono::seconds interval{5};
  int probes = 3;

  // How long a vanished peer goes unnoticed at most.
  std::chrono::seconds bound() const { return idle + interval * probes; }
};

// Turns keepalive on for the socket `fd` with the given figures (best effort:
// a socket that refuses an option keeps the system's value).
void apply_keepalive(int fd, const Keepalive& keepalive);

// Bounds how long bytes written to `fd` may stay unacknowledged. Only for
// connections whose peer never stops reading: Linux also applies the limit to
// a peer that answers every window probe with a closed window.
void apply_user_timeout(int fd, std::chrono::milliseconds limit);

// What the kernel knows about the peer of `fd`.
enum class PeerState {
  idle,       // nothing of ours waits for the peer
  answering,  // bytes wait, and the peer acknowledged or answered a probe within the limit
  silent,     // bytes wait, a retransmission or window probe is unanswered, and nothing came back for the limit
};
PeerState tcp_peer_state(int fd, std::chrono::milliseconds limit);

// Bytes the peer of `fd` has acknowledged, and bytes written to `fd` that it
// has not acknowledged yet. Comparing two readings tells whether everything
// written in between reached the peer, even after a reset (which empties the
// send queue but keeps the count).
struct TcpDelivery {
  std::uint64_t acknowledged = 0;
  std::uint64_t outstanding = 0;
};
TcpDelivery tcp_delivery(int fd);

}  // namespace dravik_lib::shared
