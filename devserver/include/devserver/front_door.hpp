// The public HTTP front door: a plain-HTTP listener that routes each request
// by its Host name to the live tunnel of that domain and relays the bytes.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "devserver/services.hpp"

namespace devserver {

// Starts the front door on public_http_address:public_http_port; returns the bound port.
std::expected<std::uint16_t, std::string> start_front_door(boost::asio::io_context& io, Services& services);

// The host name of a request head (Host header without port, lower case), if any.
std::optional<std::string> host_of_request_head(std::string_view head);

}  // namespace devserver
