// Plain request/reply values that every HTTP handler of the devserver uses:
// those of the shared HTTP server.
#pragma once

#include "zelvane_core/http_server.hpp"

namespace devserver {

using HttpRequest = zelvane_core::http_server::Request;
using HttpReply = zelvane_core::http_server::Reply;

}  // namespace devserver
