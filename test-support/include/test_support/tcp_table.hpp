// The machine's IPv4 TCP sockets as the kernel lists them (/proc/net/tcp),
// for tests that count connections in a given state: connects in flight,
// established joins, whose process holds them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// One socket, its fields as the table writes them: addresses as hex
// "0100007F:20FB" (127.0.0.1:8443), state as hex ("01" established, "02"
// SYN_SENT), the inode that /proc/PID/fd links name as "socket:[INODE]".
struct TcpSocket {
  std::string local;
  std::string remote;
  std::string state;
  std::string inode;
};

inline constexpr const char* k_tcp_established = "01";
inline constexpr const char* k_tcp_syn_sent = "02";

std::vector<TcpSocket> tcp_sockets();
// `address`:`port` in the table's spelling.
std::string tcp_table_address(const std::string& address, std::uint16_t port);

}  // namespace test_support
