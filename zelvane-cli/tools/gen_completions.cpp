// Build tool: writes the completion script for one shell to a file.
#include <cstdio>
#include <fstream>
#include <string>

#include "zelvane_cli/completions.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zelvane-gen-completions bash|zsh|fish OUTPUT\n");
    return 2;
  }
  const std::string script = zelvane_cli::completions::generate(argv[1]);
  if (script.empty()) {
    std::fprintf(stderr, "unknown shell: %s\n", argv[1]);
    return 2;
  }
  std::ofstream out(argv[2], std::ios::binary);
  out << script;
  return out ? 0 : 1;
}
