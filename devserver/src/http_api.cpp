// Placeholder until the HTTP server lands.
#include "devserver/components.hpp"

namespace devserver {
std::expected<std::uint16_t, std::string> start_http(boost::asio::io_context&, Services&) {
  return std::unexpected("not implemented yet");
}
}  // namespace devserver
