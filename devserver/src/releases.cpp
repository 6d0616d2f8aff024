// Placeholder until the release feed lands.
#include "devserver/components.hpp"

namespace devserver {
std::optional<HttpReply> handle_release_request(const HttpRequest&, const Services&) { return std::nullopt; }
}  // namespace devserver
