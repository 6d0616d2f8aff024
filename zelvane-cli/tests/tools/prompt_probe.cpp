// Test helper: runs one prompt and prints the outcome on standard output.
#include <cstdio>
#include <string>
#include <vector>

#include "zelvane_cli/prompt.hpp"

// Any kind other than "port" runs the selection, with the remaining arguments as its items.
// Success prints RESULT and returns 0; a failed prompt prints FAILED with its error text and
// returns 3, so callers can tell them apart.
int main(int argc, char** argv) {
  const std::string kind = argc > 1 ? argv[1] : "";
  if (kind == "port") {
    auto port = zelvane_cli::prompt::input_port("Local port to expose");
    if (!port) return std::printf("FAILED %s\n", port.error().c_str()), 3;
    std::printf("RESULT %u\n", static_cast<unsigned>(*port));
    return 0;
  }
  std::vector<std::string> items(argv + 2, argv + argc);
  auto chosen = zelvane_cli::prompt::select("Select domain to mirror", items);
  if (!chosen) return std::printf("FAILED %s\n", chosen.error().c_str()), 3;
  std::printf("RESULT %zu\n", *chosen);
  return 0;
}
