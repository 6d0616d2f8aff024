// The browser launcher: posix_spawnp, then a wait for the launcher's exit on
// the blocking pool, raced against the grace timer.
#include "zelvane_cli/browser.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "zelvane_core/async.hpp"
#include "zelvane_core/async_deadline.hpp"
#include "zelvane_core/env.hpp"

extern char** environ;

namespace zelvane_cli::browser {
namespace asio = boost::asio;
using zelvane_core::async::use_nothrow;

namespace {

#if defined(__APPLE__)
constexpr const char* k_platform_opener = "open";
#else
constexpr const char* k_platform_opener = "xdg-open";
#endif

// Starts `program url` with its standard streams on /dev/null.
std::optional<pid_t> spawn(const std::string& program, const std::string& url) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  return pid;
}

// Waits for `pid` to end; true when it exited with status 0.
bool wait_exit_ok(pid_t pid) {
  int status = 0;
  pid_t rc = 0;
  do {
    rc = ::waitpid(pid, &status, 0);
  } while (rc < 0 && errno == EINTR);
  return rc == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

using ExitChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

// Where the thread that waits for the launcher reports its exit. The channel
// belongs to the waiting coroutine (and through it to its io_context); the
// thread may outlive both, so it holds only this and finds the channel gone
// once the coroutine has stopped waiting.
struct ExitReport {
  std::mutex mutex;
  ExitChannel* channel = nullptr;

  void send(bool ok) {
    std::lock_guard guard(mutex);
    if (channel != nullptr) channel->try_send(boost::system::error_code{}, ok);
  }
  void stop_listening() {
    std::lock_guard guard(mutex);
    channel = nullptr;
  }
};

// Detaches the channel from its report when the waiting frame ends, however it ends.
struct StopListening {
  ExitReport& report;
  ~StopListening() { report.stop_listening(); }
};

}  // namespace

std::string launcher_program() {
  if (auto browser = zelvane_core::env::get("BROWSER"); browser && !browser->empty()) return *browser;
  return k_platform_opener;
}

asio::awaitable<bool> open_url(std::string url, std::chrono::milliseconds grace) {
  const auto pid = spawn(launcher_program(), url);
  if (!pid) co_return false;
  auto executor = co_await asio::this_coro::executor;
  ExitChannel exited(executor, 1);
  auto report = std::make_shared<ExitReport>();
  report->channel = &exited;
  const StopListening detach{*report};  // before `exited` is destroyed
  asio::post(zelvane_core::async::blocking_pool(), [report, child = *pid] { report->send(wait_exit_ok(child)); });
  auto outcome = co_await zelvane_core::async::with_deadline(exited.async_receive(use_nothrow), grace);
  if (!outcome) co_return true;  // still running: the browser itself is showing the page
  const auto [ec, ok] = *outcome;
  co_return !ec && ok;
}

}  // namespace zelvane_cli::browser
