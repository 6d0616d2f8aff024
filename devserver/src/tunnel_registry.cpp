// Live tunnels by domain, shared between the tunnel server and the front door.
#include "devserver/tunnel_registry.hpp"

#include <algorithm>

namespace devserver {

// Keeps live tunnels in one list, oldest first, behind one mutex. Lookups return copies, so
// callers hold nothing that points into the list once the lock is released.
void TunnelRegistry::add(const std::string& domain, std::uint16_t public_port) {
  std::lock_guard guard(lock_);
  entries_.push_back({domain, public_port});
}

void TunnelRegistry::remove(const std::string& domain, std::uint16_t public_port) {
  std::lock_guard guard(lock_);
  std::erase_if(entries_, [&](const Entry& e) { return e.domain == domain && e.public_port == public_port; });
}

std::optional<std::uint16_t> TunnelRegistry::port_for(const std::string& domain) const {
  std::lock_guard guard(lock_);
  // Searches newest first: after adding a domain on port 4001 and then 4002 this finds 4002, and
  // 4001 again once 4002 is removed.
  const auto it = std::find_if(entries_.rbegin(), entries_.rend(), [&](const Entry& e) { return e.domain == domain; });
  if (it == entries_.rend()) return std::nullopt;
  return it->public_port;
}

std::vector<TunnelRegistry::Entry> TunnelRegistry::list() const {
  std::lock_guard guard(lock_);
  return entries_;
}

}  // namespace devserver
