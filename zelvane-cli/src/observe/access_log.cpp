// The access log's queue, its writer thread and the JSON of one line.
#include "zelvane_cli/observe/access_log.hpp"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace zelvane_cli::observe {

namespace {

// RFC 3339 UTC to the second: 2027-01-02T13:04:57Z.
std::string rfc3339(std::chrono::system_clock::time_point when) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::time_point_cast<std::chrono::seconds>(when));
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::expected<int, std::string> open_log_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("cannot open the access log {}: {}", path, std::strerror(errno)));
  return fd;
}

std::expected<std::shared_ptr<AccessLog>, std::string> AccessLog::open(std::string target, prometheus::Counter* dropped,
                                                                       std::size_t max_queued) {
  int fd = STDOUT_FILENO;
  if (target != "-") {
    auto opened = open_log_file(target);
    if (!opened) return std::unexpected(opened.error());
    fd = *opened;
  }
  return std::shared_ptr<AccessLog>(new AccessLog(std::move(target), fd, dropped, max_queued));
}

AccessLog::AccessLog(std::string target, int fd, prometheus::Counter* dropped, std::size_t max_queued)
    : target_(std::move(target)), dropped_(dropped), max_queued_(max_queued), fd_(fd) {
  writer_ = std::thread([this] { run(); });
}

AccessLog::~AccessLog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
  if (fd_ >= 0 && fd_ != STDOUT_FILENO) ::close(fd_);
}

std::string AccessLog::line(const std::string& tunnel, const std::string& domain,
                            const dravik_lib::client::ConnectionEnd& end) {
  nlohmann::ordered_json entry;
  entry["ts"] = rfc3339(end.finished);
  entry["tunnel"] = tunnel;
  entry["domain"] = domain;
  entry["id"] = end.id;
  entry["duration_ms"] = end.duration.count();
  entry["bytes_in"] = end.bytes_in;
  entry["bytes_out"] = end.bytes_out;
  entry["result"] = dravik_lib::client::result_name(end.result);
  if (end.error) entry["error"] = *end.error;
  // Text from a server may be anything: invalid UTF-8 becomes U+FFFD.
  return entry.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void AccessLog::write(const std::string& tunnel, const std::string& domain,
                      const dravik_lib::client::ConnectionEnd& end) {
  std::string text = line(tunnel, domain, end);
  text += '\n';
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= max_queued_) {
      if (dropped_) dropped_->Increment();
      return;
    }
    queue_.push_back(std::move(text));
  }
  wake_.notify_one();
}

void AccessLog::reopen() {
  {
    std::lock_guard lock(mutex_);
    reopen_ = true;
  }
  wake_.notify_one();
}

void AccessLog::flush() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

void AccessLog::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || reopen_ || !queue_.empty(); });
    if (reopen_ && target_ != "-") {
      reopen_ = false;
      lock.unlock();
      auto opened = open_log_file(target_);
      lock.lock();
      if (opened) {
        ::close(fd_);
        fd_ = *opened;
      } else {
        std::fputs(fmt::format("Warning: {}; writing on to the old file\n", opened.error()).c_str(), stderr);
      }
    }
    reopen_ = false;
    if (queue_.empty()) {
      idle_.notify_all();
      if (stopping_) return;
      continue;
    }
    std::deque<std::string> batch;
    batch.swap(queue_);
    writing_ = true;
    const int fd = fd_;
    lock.unlock();
    std::string text;
    for (auto& entry : batch) text += entry;
    write_all(fd, text);
    lock.lock();
    writing_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

}  // namespace zelvane_cli::observe
