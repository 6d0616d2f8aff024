// Tasks bound to cancellation signals, for an orderly stop (the pattern of
// Beast's advanced server-flex-awaitable example): each task is spawned with
// a signal of its own, and a stop emits them all, so that every task ends its
// current step and then itself, instead of the io_context being stopped.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace zelvane_core::async {

class TaskSignals : public std::enable_shared_from_this<TaskSignals> {
 public:
  // Spawns `task` on `executor` (a strand when the io_context has several
  // threads: the signal is emitted on it), bound to a signal of its own. A task
  // spawned after emit() has been called is cancelled at once.
  void spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task) {
    auto entry = std::make_shared<Entry>(executor);
    bool emitted = false;
    boost::asio::cancellation_type type{};
    {
      std::lock_guard guard(lock_);
      entries_.insert(entry);
      emitted = emitted_.has_value();
      if (emitted) type = *emitted_;
    }
    auto done = [self = shared_from_this(), entry](std::exception_ptr) { self->remove(entry); };
    boost::asio::co_spawn(executor, std::move(task),
                          boost::asio::bind_cancellation_slot(entry->signal.slot(), std::move(done)));
    if (emitted) emit_on(entry, type);
  }

  // Binds `handler` to a signal of its own, for an operation that runs on its
  // own once started (no coroutine of ours waits on it, such as a join that
  // copies both ways): emit() cancels it like a spawned task, and live()
  // counts it until the handler is invoked or destroyed. The operation must
  // start on `executor` right after, so that a signal emitted already finds it.
  template <class Handler>
  auto bind(boost::asio::any_io_executor executor, Handler handler) {
    auto entry = std::make_shared<Entry>(executor);
    std::optional<boost::asio::cancellation_type> emitted;
    {
      std::lock_guard guard(lock_);
      entries_.insert(entry);
      emitted = emitted_;
    }
    if (emitted) emit_on(entry, *emitted);
    auto& signal = entry->signal;
    return boost::asio::bind_cancellation_slot(signal.slot(),
                                               [release = Release(shared_from_this(), std::move(entry)),
                                                handler = std::move(handler)]<class... Args>(Args&&... args) mutable {
                                                 const Release done = std::move(release);
                                                 std::move(handler)(std::forward<Args>(args)...);
                                               });
  }

  // Emits `type` on the signal of every live task, each on its task's executor.
  void emit(boost::asio::cancellation_type type) {
    std::vector<std::shared_ptr<Entry>> live;
    {
      std::lock_guard guard(lock_);
      emitted_ = type;
      live.assign(entries_.begin(), entries_.end());
    }
    for (auto& entry : live) emit_on(entry, type);
  }

  // How many spawned tasks have not ended yet.
  std::size_t live() const {
    std::lock_guard guard(lock_);
    return entries_.size();
  }

 private:
  struct Entry {
    explicit Entry(boost::asio::any_io_executor task_executor) : executor(std::move(task_executor)) {}
    boost::asio::cancellation_signal signal;  // lives until the task's completion handler is gone
    boost::asio::any_io_executor executor;
  };

  // Removes an entry when the handler that holds it goes, invoked or not.
  class Release {
   public:
    Release(std::shared_ptr<TaskSignals> owner, std::shared_ptr<Entry> entry)
        : owner_(std::move(owner)), entry_(std::move(entry)) {}
    Release(Release&& other) noexcept = default;
    Release& operator=(Release&&) = delete;
    ~Release() {
      if (owner_) owner_->remove(entry_);
    }

   private:
    std::shared_ptr<TaskSignals> owner_;
    std::shared_ptr<Entry> entry_;
  };

  static void emit_on(const std::shared_ptr<Entry>& entry, boost::asio::cancellation_type type) {
    boost::asio::post(entry->executor, [entry, type] { entry->signal.emit(type); });
  }

  void remove(const std::shared_ptr<Entry>& entry) {
    std::lock_guard guard(lock_);
    entries_.erase(entry);
  }

  mutable std::mutex lock_;
  std::set<std::shared_ptr<Entry>> entries_;               // guarded by lock_
  std::optional<boost::asio::cancellation_type> emitted_;  // guarded by lock_
};

}  // namespace zelvane_core::async
