// Immediate process exit that does not wait for abandoned work.
#include "zelvane_cli/process_exit.hpp"

#include <unistd.h>

#include <cstdio>

namespace zelvane_cli {

void exit_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit: the blocking pool may still hold an abandoned update check or a
  // connection task; static destructors must not run under their feet.
  ::_exit(status);
}

}  // namespace zelvane_cli
