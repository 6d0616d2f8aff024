// The devserver's listening components, each started by main on the shared
// io_context. Each returns an error text when it cannot start.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "devserver/http_types.hpp"
#include "devserver/services.hpp"

namespace devserver {

// The HTTP server: REST API under /api/v1, the device approval page, the
// certificate issuance endpoint and the release feed. Returns the bound port.
std::expected<std::uint16_t, std::string> start_http(boost::asio::io_context& io, Services& services);

// The TLS tunnel server on tunnel_address:tunnel_port.
std::expected<void, std::string> start_tunnel(boost::asio::io_context& io, Services& services);

// The release feed: answers GitHub-style release requests under /repos/, or
// nothing when the request is not for it.
std::optional<HttpReply> handle_release_request(const HttpRequest& request, const Services& services);

}  // namespace devserver
