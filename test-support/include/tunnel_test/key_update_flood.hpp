// The KeyUpdate flood that the tunnel's TLS peers are tested against, from
// either side (a hostile client at the devserver, a hostile server at the
// client), and the memory figure the tests weigh it with.
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <chrono>

#include "test_support/process.hpp"

namespace tunnel_test {

// How long a flood may go on when the victim never cuts it off.
inline constexpr auto k_flood_limit = std::chrono::seconds(8);

// Resident memory of a process in KiB (-1 when it cannot be read).
using test_support::rss_kib;

// Sends KeyUpdate requests as fast as the connection takes them and reads
// nothing, until a write fails or `limit` passes. Returns how long the
// connection took them (the full limit when it never failed).
std::chrono::milliseconds flood_key_updates(SSL* ssl, std::chrono::milliseconds limit);

}  // namespace tunnel_test
