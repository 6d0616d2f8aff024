// fork/exec based runners for tests: captured runs, background children, ptys.
#include "test_support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "test_support/temp_home.hpp"

// Runs programs in child processes in three ways: run() feeds stdin and captures both outputs
// until they close, Background leaves the child running with its output in files, and Pty gives it
// a terminal. The arguments are prepared in an ExecArgs before the fork, and the child goes on to
// exec_child(). Background and Pty keep a reaped_ flag, so a pid is not waited for or signalled
// again once its status has been collected. Their destructors end a child that is still running.
extern char** environ;

namespace test_support {
namespace fs = std::filesystem;
using namespace std::chrono;

fs::path zelvane_bin() {
  return ZELVANE_TEST_BIN;
}
fs::path devserver_bin() {
  return ZELVANE_TEST_DEVSERVER_BIN;
}

EnvMap current_env() {
  EnvMap env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // Splits at the first "=", so "A=b=c" gives A the value "b=c"; entries without one are
    // skipped.
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

namespace {

// Owns the strings behind the null-terminated pointer arrays that execve takes. It is built before
// the fork, so the child need not allocate memory. A copy would still point into the strings of
// the original.
struct ExecArgs {
  std::vector<std::string> storage;
  std::vector<char*> argv;
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  ExecArgs(const std::vector<std::string>& args, const EnvMap& env) : storage(args) {
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (const auto& [k, v] : env) env_storage.push_back(k + "=" + v);
    // Pointers are taken only after env_storage is complete, because growing the vector moves its
    // strings and would leave earlier pointers dangling.
    for (auto& s : env_storage) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
};

// Changes folder first, so a relative program path is resolved against `cwd`. Failures leave
// through _exit, which skips the exit handlers and stdio buffers inherited from the parent; status
// 127 is the shell's "command not found".
[[noreturn]] void exec_child(ExecArgs& args, const fs::path& cwd) {
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(127);
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(args.argv[0], args.argv.data(), args.envp.data());
  // Fall back to a PATH search for bare program names.
  ::execvpe(args.argv[0], args.argv.data(), args.envp.data());
  _exit(127);
}

void set_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A child killed by a signal yields -1, with the signal number stored only if the caller passed a
// pointer.
int decode_status(int status, int* signal_out) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status) && signal_out) *signal_out = WTERMSIG(status);
  return -1;
}

}  // namespace

// The leading space in the search makes the name match whole, so "PORT" does not match inside
// "HTTP_PORT=". In " A=1 B=2" the name B is found at 4 and its value starts at 4 + 1 + 2 = 7. A
// value with no space or newline after it runs to the end of the text.
std::string env_value(const std::string& stderr_text, const std::string& name) {
  const auto start = stderr_text.find(" " + name + "=");
  if (start == std::string::npos) return "<missing>";
  const auto value_start = start + name.size() + 2;
  const auto end = stderr_text.find_first_of(" \n", value_start);
  return stderr_text.substr(value_start, end - value_start);
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  ExecArgs args(argv, options.env);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::setpgid(0, 0);
    exec_child(args, options.cwd);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  set_nonblocking(in_pipe[1]);
  set_nonblocking(out_pipe[0]);
  set_nonblocking(err_pipe[0]);

  RunResult result;
  size_t stdin_written = 0;
  int in_fd = in_pipe[1];
  if (options.stdin_data.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  const auto deadline = steady_clock::now() + options.timeout;
  while (out_fd >= 0 || err_fd >= 0) {
    std::vector<pollfd> fds;
    if (out_fd >= 0) fds.push_back({out_fd, POLLIN, 0});
    if (err_fd >= 0) fds.push_back({err_fd, POLLIN, 0});
    if (in_fd >= 0) fds.push_back({in_fd, POLLOUT, 0});
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      break;
    }
    ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 200)));
    for (auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == in_fd) {
        const ssize_t n =
            ::write(in_fd, options.stdin_data.data() + stdin_written, options.stdin_data.size() - stdin_written);
        if (n > 0) stdin_written += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN) stdin_written = options.stdin_data.size();
        if (stdin_written >= options.stdin_data.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buffer[65536];
      const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
      if (n > 0) {
        (p.fd == out_fd ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        ::close(p.fd);
        (p.fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  result.max_rss_kib = usage.ru_maxrss;
  result.exit_code = decode_status(status, &result.signal);
  return result;
}

// Output goes to files rather than pipes, so the child cannot block on an unread pipe and out()
// and err() can be read repeatedly while it runs.
Background::Background(const std::vector<std::string>& argv, const RunOptions& options) {
  dir_ = make_temp_dir("bg");
  ExecArgs args(argv, options.env);
  const auto out_path = dir_ / "out", err_path = dir_ / "err";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::setpgid(0, 0);
    exec_child(args, options.cwd);
  }
}

// Asks with SIGTERM first and allows 3 seconds, then kills the whole process group. The output
// folder goes last, after the wait for the child.
Background::~Background() {
  if (!reaped_) {
    ::kill(pid_, SIGTERM);
    if (!wait(milliseconds(3000))) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      wait(milliseconds(3000));
    }
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string Background::out() const {
  return slurp(dir_ / "out");
}
std::string Background::err() const {
  return slurp(dir_ / "err");
}

bool Background::wait_for_output(const std::string& needle, milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  while (steady_clock::now() < deadline) {
    if (out().find(needle) != std::string::npos || err().find(needle) != std::string::npos) return true;
    if (reaped_ || wait(milliseconds(0)))
      return out().find(needle) != std::string::npos || err().find(needle) != std::string::npos;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

void Background::signal(int sig) {
  // Once reaped, the pid may belong to an unrelated process.
  if (!reaped_) ::kill(pid_, sig);
}

// Checks at least once, so a zero timeout is a plain poll. After the child is reaped, later calls
// return the stored status again; nullopt means it is still running.
std::optional<int> Background::wait(milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  while (!reaped_) {
    const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      break;
    }
    if (steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return decode_status(status_, nullptr);
}

Pty::Pty(const std::vector<std::string>& argv, const RunOptions& options) {
  ExecArgs args(argv, options.env);
  // 24 rows by 100 columns.
  winsize size{24, 100, 0, 0};
  pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) exec_child(args, options.cwd);
  set_nonblocking(master_);
}

Pty::~Pty() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  if (master_ >= 0) ::close(master_);
}

// The master is non-blocking, so a full terminal buffer gives EAGAIN and the write is tried again
// at once; other errors drop the rest silently.
void Pty::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN) {
      return;
    }
  }
}

void Pty::read_some(milliseconds timeout) {
  pollfd p{master_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return;
  char buffer[4096];
  const ssize_t n = ::read(master_, buffer, sizeof buffer);
  if (n > 0) output_.append(buffer, static_cast<size_t>(n));
}

// Searches everything read since the start and consumes nothing, so text that was already seen
// matches immediately.
bool Pty::expect(const std::string& needle, milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  while (output_.find(needle) == std::string::npos) {
    if (steady_clock::now() >= deadline) return false;
    read_some(milliseconds(50));
  }
  return true;
}

// Keeps reading while it waits, so the child does not stall on a full terminal buffer. A result of
// -1 means either a timeout or death by a signal.
int Pty::wait(milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  while (!reaped_) {
    read_some(milliseconds(20));
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
      reaped_ = true;
      break;
    }
    if (steady_clock::now() >= deadline) return -1;
  }
  // Output can remain in the terminal after the exit; this collects up to 5 * 4096 = 20480 bytes
  // of it.
  for (int i = 0; i < 5; ++i) read_some(milliseconds(10));
  return decode_status(status_, nullptr);
}

int open_fds(pid_t pid) {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++count;
  }
  return count;
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace test_support
