// GET / of the admin address: a page a person leaves open. The server renders
// the first view (one card per tunnel with its state, counters and a
// sparkline of the last minute's throughput, and a table of recent
// connections), so it reads with scripts off; an inline script, allowed by a
// per-response nonce in a strict Content-Security-Policy, refreshes it once a
// second from /api/tunnels.
#pragma once

#include <string>
#include <vector>

#include "zelvane_cli/observe/tunnel_watch.hpp"

namespace zelvane_cli::observe {

struct StatusPage {
  std::string html;
  std::string content_security_policy;
};

// The page for `tunnels`; `nonce` is fresh for every response.
StatusPage status_page(const std::vector<TunnelView>& tunnels, const std::string& nonce);

// A fresh random nonce (base64 of 16 bytes).
std::string make_nonce();

}  // namespace zelvane_cli::observe
