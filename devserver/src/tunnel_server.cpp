// Placeholder until the tunnel server lands.
#include "devserver/components.hpp"

namespace devserver {
std::expected<void, std::string> start_tunnel(boost::asio::io_context&, Services&) { return {}; }
}  // namespace devserver
