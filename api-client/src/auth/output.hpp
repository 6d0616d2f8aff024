// Whole-line terminal output of the account operations.
#pragma once

#include <cstdio>
#include <string_view>

namespace api_client::auth {

// Writes `line` and a line feed to `stream` and flushes it, so that the user
// sees each line at once while the operation goes on.
inline void print_line(std::FILE* stream, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace api_client::auth
