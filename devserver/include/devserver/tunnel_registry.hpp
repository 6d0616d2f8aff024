// The live tunnels of the tunnel server, by domain: which public port serves
// each domain right now. The HTTP front door routes requests by Host with it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devserver {

class TunnelRegistry {
 public:
  // One live tunnel.
  struct Entry {
    std::string domain;
    std::uint16_t public_port = 0;
  };

  // Records a tunnel that serves `domain` on `public_port` of the tunnel address.
  void add(const std::string& domain, std::uint16_t public_port);
  // Forgets the tunnel of `domain` on `public_port` (other tunnels of the domain stay).
  void remove(const std::string& domain, std::uint16_t public_port);
  // The public port of the newest live tunnel for `domain`, if any.
  std::optional<std::uint16_t> port_for(const std::string& domain) const;
  // Every live tunnel, oldest first.
  std::vector<Entry> list() const;

 private:
  mutable std::mutex lock_;
  std::vector<Entry> entries_;  // guarded by lock_
};

}  // namespace devserver
