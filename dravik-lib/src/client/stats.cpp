// Connection counters for a live view. Bytes come from the kernel's TCP_INFO
// of each local socket, so the copy loop does no counting of its own.
#include <unistd.h>

#include "dravik_lib/options.hpp"
#include "tcp_bytes.hpp"

namespace dravik_lib::client {
namespace {

// In: what visitors sent, as delivered to the local service; out: what the local service answered.
struct Bytes {
  std::uint64_t in = 0;
  std::uint64_t out = 0;
};

Bytes bytes_of(int fd) {
  const TcpBytes counts = tcp_bytes(fd);
  return {counts.acked, counts.received};
}

}  // namespace

void Stats::opened(int local_fd) {
  std::lock_guard lock(mutex_);
  ++total_;
  if (local_fd >= 0) open_fds_.insert(local_fd);
}

std::pair<std::uint64_t, std::uint64_t> Stats::closed(int local_fd) {
  const Bytes bytes = local_fd >= 0 ? bytes_of(local_fd) : Bytes{};
  {
    std::lock_guard lock(mutex_);
    open_fds_.erase(local_fd);
    closed_in_ += bytes.in;
    closed_out_ += bytes.out;
  }
  if (local_fd >= 0) ::close(local_fd);
  return {bytes.in, bytes.out};
}

Stats::Snapshot Stats::snapshot() const {
  std::lock_guard lock(mutex_);
  Snapshot snapshot;
  snapshot.open = open_fds_.size();
  snapshot.total = total_;
  snapshot.dropped = dropped_.load();
  snapshot.refused = refused_.load();
  snapshot.max_open = max_open_.load();
  snapshot.warm = warm_.load();
  snapshot.warm_target = warm_target_.load();
  snapshot.bytes_in = closed_in_;
  snapshot.bytes_out = closed_out_;
  for (const int fd : open_fds_) {
    const Bytes bytes = bytes_of(fd);
    snapshot.bytes_in += bytes.in;
    snapshot.bytes_out += bytes.out;
  }
  return snapshot;
}

}  // namespace dravik_lib::client
