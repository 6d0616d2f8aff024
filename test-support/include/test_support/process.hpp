// Running real programs from tests: one-shot runs with captured output,
// background processes, and programs under a pseudo-terminal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// Paths of the project's executables, fixed at build time.
std::filesystem::path zelvane_bin();
std::filesystem::path devserver_bin();

// Environment for a child: starts from a copy of this process's environment.
using EnvMap = std::map<std::string, std::string>;
EnvMap current_env();

struct RunOptions {
  EnvMap env = current_env();
  std::filesystem::path cwd;  // empty = inherit
  std::string stdin_data;     // written to the child's standard input, then closed
  std::chrono::milliseconds timeout{60000};
};

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
  long max_rss_kib = 0;  // the child's peak resident set size
};

// Runs argv to completion (killed when it passes the timeout).
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// The value zelvane's debug start-up event on `stderr_text` reports for the
// variable `name` ("<missing>" when it reports none).
std::string env_value(const std::string& stderr_text, const std::string& name);

// A child running in the background; its output goes to files that tests can read.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const RunOptions& options = {});
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Waits until `needle` appears in stdout (or stderr), up to `timeout`.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout);
  // Sends a signal; the destructor sends SIGTERM then SIGKILL.
  void signal(int sig);
  // Waits for the child to end; nothing when it is still running at the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::filesystem::path dir_;
  bool reaped_ = false;
  int status_ = 0;
};

// A child whose standard streams are a pseudo-terminal.
class Pty {
 public:
  Pty(const std::vector<std::string>& argv, const RunOptions& options = {});
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  void send(const std::string& bytes);
  // Reads until `needle` has appeared in everything read so far, or timeout.
  bool expect(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything read from the terminal so far.
  const std::string& screen() const { return output_; }
  // Reads until the child ends; returns its exit status (-1 on timeout/signal).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  void read_some(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int master_ = -1;
  std::string output_;
  bool reaped_ = false;
  int status_ = 0;
};

// Open descriptors of a process (entries of /proc/PID/fd).
int open_fds(pid_t pid);
// Resident memory of a process in KiB (VmRSS of /proc/PID/status; -1 when it cannot be read).
long rss_kib(pid_t pid);

}  // namespace test_support
