// The kernel's count of data-carrying TCP segments a socket has received: how
// many separate sends of the peer arrived, which tells whether it batched them.
#pragma once

#include <cstdint>

namespace tunnel_test {

// tcpi_data_segs_in of `fd`, or -1 when the kernel does not say.
std::int64_t data_segments_in(int fd);

}  // namespace tunnel_test
