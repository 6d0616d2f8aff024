// Fault switch lookups.
#include <algorithm>

#include "devserver/options.hpp"

namespace devserver {

bool Faults::has_tunnel(const std::string& name) const {
  return std::find(tunnel.begin(), tunnel.end(), name) != tunnel.end();
}

}  // namespace devserver
