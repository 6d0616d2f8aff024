// Reading /proc/net/tcp.
#include "test_support/tcp_table.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace test_support {

std::vector<TcpSocket> tcp_sockets() {
  std::vector<TcpSocket> sockets;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, queues, timer, retransmits, uid, timeouts;
    TcpSocket socket;
    fields >> slot >> socket.local >> socket.remote >> socket.state >> queues >> timer >> retransmits >> uid >>
        timeouts >> socket.inode;
    sockets.push_back(std::move(socket));
  }
  return sockets;
}

std::string tcp_table_address(const std::string& address, std::uint16_t port) {
  in_addr ip{};
  ::inet_pton(AF_INET, address.c_str(), &ip);
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", ip.s_addr, port);
  return text;
}

}  // namespace test_support
