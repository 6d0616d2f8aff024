// Admission, bounds, cancellation and drain of a tunnel's forwarded connections.
#include "forwarded_set.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dravik_lib/shared/proxy.hpp"
#include "zelvane_core/async.hpp"

namespace dravik_lib::client {

namespace asio = boost::asio;
using zelvane_core::log::Level;

std::shared_ptr<ForwardedConnections> ForwardedConnections::create(const Options& options) {
  return std::make_shared<ForwardedSet>(options);
}

ForwardedSet::ForwardedSet(const Options& options)
    : max_setups_(std::max<std::size_t>(options.max_setups, 1)),
      max_queued_(options.max_queued),
      max_open_(options.max_open),
      stats_(options.stats) {
  if (stats_) stats_->open_bound(max_open_);
}

ForwardedConnections::Counts ForwardedSet::counts() const {
  std::lock_guard lock(mutex_);
  Counts counts;
  counts.setting_up = setting_up_;
  counts.queued = queue_.size();
  counts.open = open_;
  counts.max_open = max_open_;
  counts.refused = refused_;
  counts.dropped = dropped_;
  return counts;
}

bool ForwardedSet::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

std::shared_ptr<ControlLink> ForwardedSet::attach(asio::any_io_executor base) {
  std::lock_guard lock(mutex_);
  if (stopped_) return nullptr;
  auto link = std::make_shared<ControlLink>(std::move(base));
  links_.push_back(link);
  return link;
}

void ForwardedSet::detach(const std::shared_ptr<ControlLink>& link) {
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    std::erase(links_, link);
    dropped = std::erase_if(queue_, [&link](const Queued& entry) { return entry.link == link; });
    dropped_ += dropped;
  }
  if (dropped > 0) {
    emit(Level::warn, "dravik-lib/src/client:gate", "queued connections dropped: their control connection ended",
         {{"count", std::to_string(dropped)}});
  }
}

void ForwardedSet::drop(const Queued& entry, const char* why) {
  if (stats_) stats_->dropped();
  emit(Level::warn, "dravik-lib/src/client:gate", std::string("connection dropped: ") + why,
       {{"id", entry.id.to_string()}});
}

void ForwardedSet::admit(ContextPtr context, shared::Uuid id, const std::shared_ptr<ControlLink>& link) {
  enum class Decision { start, refuse, wait, drop_full, drop_stopped };
  Decision decision = Decision::drop_full;
  Queued entry{std::move(context), id, link};
  {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      decision = Decision::drop_stopped;
      ++dropped_;
    } else if (setting_up_ < max_setups_) {
      ++setting_up_;
      decision = open_ >= max_open_ ? Decision::refuse : Decision::start;
    } else if (queue_.size() < max_queued_) {
      queue_.push_back(entry);
      decision = Decision::wait;
    } else {
      ++dropped_;
    }
  }
  switch (decision) {
    case Decision::start: return start(std::move(entry), false);
    case Decision::refuse: return start(std::move(entry), true);
    case Decision::wait: return;
    case Decision::drop_full: return drop(entry, "set-up queue full");
    case Decision::drop_stopped: return drop(entry, "the tunnel is stopping");
  }
}

bool ForwardedSet::try_acquire_setup() {
  std::lock_guard lock(mutex_);
  if (stopped_ || setting_up_ >= max_setups_ || !queue_.empty()) return false;
  ++setting_up_;
  return true;
}

void ForwardedSet::release_setup() {
  std::vector<std::pair<Queued, bool>> to_start;
  {
    std::lock_guard lock(mutex_);
    --setting_up_;
    next_locked(to_start);
  }
  for (auto& [entry, refuse] : to_start) start(std::move(entry), refuse);
}

void ForwardedSet::admit_warm(ContextPtr context, shared::Uuid id, const std::shared_ptr<ControlLink>& link,
                              std::optional<shared::Delimited<shared::TlsStream>> warm) {
  bool refuse = false;
  {
    std::lock_guard lock(mutex_);
    refuse = open_ >= max_open_;
  }
  start(Queued{std::move(context), id, link}, refuse, std::move(warm));
}

void ForwardedSet::next_locked(std::vector<std::pair<Queued, bool>>& to_start) {
  while (!stopped_ && !queue_.empty() && setting_up_ < max_setups_) {
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    ++setting_up_;
    to_start.emplace_back(std::move(next), open_ >= max_open_);
  }
}

void ForwardedSet::start(Queued entry, bool refuse, std::optional<shared::Delimited<shared::TlsStream>> warm) {
  auto task = std::make_shared<ForwardedTask>(entry.link->base);
  Key key = 0;
  {
    std::lock_guard lock(mutex_);
    key = next_key_++;
    running_.emplace(key, task);
  }
  const std::string id_text = entry.id.to_string();
  emit(Level::info, "dravik-lib/src/client:142", "proxy", {{"id", id_text}});
  emit(Level::info, "dravik-lib/src/client:136", "new connection", {{"id", id_text}});
  EndReport report{entry.context->options.observer, id_text, std::chrono::system_clock::now(),
                   std::chrono::steady_clock::now()};
  if (report.observer) report.observer->started(id_text);
  // Started from the task's strand, so no cancellation of it can race the start.
  asio::post(task->strand, [self = shared_from_this(), key, task, entry = std::move(entry), refuse, report,
                            warm = std::move(warm)]() mutable {
    auto completion = [self, key, task, context = entry.context, report](std::exception_ptr crashed,
                                                                         std::optional<SetUp> prepared) {
      self->set_up_ended(key, task, context, report, crashed, std::move(prepared));
    };
    asio::co_spawn(task->strand, set_up_connection(entry.context, entry.id, refuse, std::move(warm)),
                   asio::bind_cancellation_slot(task->setup.slot(), std::move(completion)));
  });
}

void ForwardedSet::set_up_ended(Key key, const std::shared_ptr<ForwardedTask>& task, ContextPtr context,
                                const EndReport& report, std::exception_ptr crashed, std::optional<SetUp> prepared) {
  const std::string& id_text = report.id;
  // The set-up slot goes to the next in line, whatever became of this one.
  std::vector<std::pair<Queued, bool>> to_start;
  bool join = false;
  {
    std::lock_guard lock(mutex_);
    --setting_up_;
    next_locked(to_start);
    const bool usable = !crashed && prepared && *prepared && !task->cancelled;
    if (usable && (*prepared)->local && open_ < max_open_) {
      ++open_;
      join = true;
    } else if (usable) {
      ++refused_;
    }
  }
  for (auto& [entry, refuse] : to_start) start(std::move(entry), refuse);

  if (!join) {
    error::Result<void> failed;
    ConnectionResult result = ConnectionResult::tunnel_error;
    if (crashed || !prepared || task->cancelled) {
      failed = std::unexpected(
          error::Error(zelvane_core::error::Error::other("connection set-up cancelled"), error::Cause::local));
    } else if (!*prepared) {
      result = (*prepared).error().result;
      failed = std::unexpected(std::move((*prepared).error().error));
    } else {
      // Refused at the open-connection bound: the server has its Accept; the
      // visitor sees its connection closed, the local service sees nothing.
      if (stats_) stats_->refused();
      emit(Level::warn, "dravik-lib/src/client:bound", "connection refused: open-connection bound reached",
           {{"id", id_text}, {"max_open", std::to_string(max_open_)}});
      (*prepared)->server.abort();
      if ((*prepared)->local) shared::abort_stream(*(*prepared)->local);
      failed = std::unexpected(error::Error(zelvane_core::error::Error::other("refused: open-connection bound reached"),
                                            error::Cause::local));
    }
    report(result, failed, 0, 0);
    report_exit(id_text, failed);
    task->stage = ForwardedTask::Stage::ended;
    return finish(key);
  }

  task->stage = ForwardedTask::Stage::join;
  Prepared& ready = **prepared;
  if (report.observer) report.observer->joined(id_text, std::chrono::steady_clock::now() - report.steady_started);
  // Bytes are counted by the kernel on a duplicate of the local socket,
  // closed when the join ends: the copying itself counts nothing.
  const int counted_fd = stats_ || report.observer ? ::dup(ready.local->native_handle()) : -1;
  if (stats_) stats_->opened(counted_fd);
  auto on_exit = [self = shared_from_this(), key, task, report, counted_fd](error::Result<void> result) {
    const auto [in, out] = finish_counting(self->stats_, counted_fd);
    report(result ? ConnectionResult::ok : ConnectionResult::tunnel_error, result, in, out);
    report_exit(report.id, result);
    task->stage = ForwardedTask::Stage::ended;
    {
      std::lock_guard lock(self->mutex_);
      --self->open_;
    }
    self->finish(key);
  };
  // Once joined, the set-up coroutine is gone and only the join's small state
  // stays alive while the connection idles.
  shared::async_proxy(std::move(*ready.local), std::move(ready.server), join_limits(*context),
                      asio::bind_cancellation_slot(task->join.slot(), std::move(on_exit)));
}

void ForwardedSet::finish(Key key) {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mutex_);
    running_.erase(key);
    if (running_.empty()) wake.swap(waiters_);
  }
  for (auto& waiter : wake) waiter();
}

void ForwardedSet::emit_cancel(const std::shared_ptr<ForwardedTask>& task) {
  asio::post(task->strand, [task] {
    task->cancelled = true;
    if (task->stage == ForwardedTask::Stage::setup) {
      task->setup.emit(asio::cancellation_type::terminal);
    } else if (task->stage == ForwardedTask::Stage::join) {
      task->join.emit(asio::cancellation_type::terminal);
    }
  });
}

void ForwardedSet::stop() {
  std::vector<std::shared_ptr<ControlLink>> links;
  std::deque<Queued> queued;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    links = links_;
    queued.swap(queue_);
    dropped_ += queued.size();
  }
  for (const auto& entry : queued) drop(entry, "the tunnel is stopping");
  // Each control connection is closed on its own strand, where its loop runs.
  for (const auto& link : links) {
    asio::post(link->strand, [link] {
      link->stop_requested = true;
      if (!link->ended && link->close) link->close();
    });
  }
}

void ForwardedSet::cancel_all() {
  std::vector<std::shared_ptr<ForwardedTask>> tasks;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, task] : running_) tasks.push_back(task);
  }
  for (const auto& task : tasks) emit_cancel(task);
}

asio::awaitable<DrainResult> ForwardedSet::drain(std::chrono::steady_clock::duration limit) {
  stop();
  DrainResult result;
  // The wait runs on a strand of its own, where the wake-up is delivered too.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto wait = [](std::shared_ptr<ForwardedSet> self, asio::strand<asio::any_io_executor> on,
                 std::chrono::steady_clock::duration for_at_most) -> asio::awaitable<std::size_t> {
    auto timer = std::make_shared<asio::steady_timer>(on, for_at_most);
    std::size_t draining = 0;
    {
      std::lock_guard lock(self->mutex_);
      draining = self->running_.size();
      if (draining == 0) co_return 0;
      self->waiters_.push_back([timer, on] { asio::post(on, [timer] { timer->cancel(); }); });
    }
    co_await timer->async_wait(zelvane_core::async::use_nothrow);
    co_return draining;
  };
  result.draining = co_await asio::co_spawn(strand, wait(shared_from_this(), strand, limit), asio::use_awaitable);
  {
    std::lock_guard lock(mutex_);
    result.left = running_.size();
    if (running_.empty()) waiters_.clear();
  }
  if (result.left > 0) cancel_all();
  co_return result;
}

}  // namespace dravik_lib::client
