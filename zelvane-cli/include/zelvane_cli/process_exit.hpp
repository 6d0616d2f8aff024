// Ending the process at once with a status, abandoning every running task.
#pragma once

namespace zelvane_cli {

// Flushes standard output and error, then ends the process with `status`.
[[noreturn]] void exit_process(int status);

}  // namespace zelvane_cli
