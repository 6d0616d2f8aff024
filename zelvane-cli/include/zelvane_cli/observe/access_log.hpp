// The access log: one JSON object per line for every forwarded connection
// that ends. Lines are queued (bounded) and written by a thread of their own,
// so a slow disk never stalls a connection; a full queue drops the line and
// counts it. The file is created 0600, opened for appending, and reopened on
// request (SIGHUP, for logrotate); "-" is standard output.
#pragma once

#include <prometheus/counter.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "dravik_lib/observer.hpp"

namespace zelvane_cli::observe {

class AccessLog {
 public:
  // Lines waiting for the disk at most; past it lines are dropped.
  static constexpr std::size_t k_default_queue = 4096;

  // Opens `target` ("-": standard output) or says why it cannot.
  static std::expected<std::shared_ptr<AccessLog>, std::string> open(std::string target, prometheus::Counter* dropped,
                                                                     std::size_t max_queued = k_default_queue);
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Queues the line of a connection that ended; never blocks on the disk.
  void write(const std::string& tunnel, const std::string& domain, const dravik_lib::client::ConnectionEnd& end);
  // Closes and opens the file again before the next line (nothing for "-").
  void reopen();
  // Waits until every queued line is written (for an orderly end).
  void flush();

  // The line written for `end`, without its line feed.
  static std::string line(const std::string& tunnel, const std::string& domain,
                          const dravik_lib::client::ConnectionEnd& end);

 private:
  AccessLog(std::string target, int fd, prometheus::Counter* dropped, std::size_t max_queued);
  void run();

  const std::string target_;
  prometheus::Counter* const dropped_;
  const std::size_t max_queued_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool reopen_ = false;
  bool stopping_ = false;
  int fd_ = -1;
  std::thread writer_;
};

// Opens the access log file for appending, created 0600.
std::expected<int, std::string> open_log_file(const std::string& path);

}  // namespace zelvane_cli::observe
