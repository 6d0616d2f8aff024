// The implementation of ForwardedConnections: the set-up queue and slots,
// the open-connection bound, the registry of running forwarded connections
// with their cancellation signals, and the control connections that listen on
// the set. One mutex guards the counts and the registry; a task's signals are
// emitted on the task's own strand only, where its operations run.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "context.hpp"
#include "dravik_lib/forwarded.hpp"
#include "forward.hpp"

namespace dravik_lib::client {

// One control connection listening on a set. Its fields after `strand` are
// used on the strand only.
struct ControlLink {
  explicit ControlLink(boost::asio::any_io_executor base_executor)
      : base(base_executor), strand(boost::asio::make_strand(base_executor)) {}
  boost::asio::any_io_executor base;                         // where forwarded connections get their strands
  boost::asio::strand<boost::asio::any_io_executor> strand;  // the control loop's
  bool ended = false;                                        // the control loop has returned
  bool stop_requested = false;                               // stop() reached it
  std::function<void()> close;                               // closes the control connection, while the loop runs
};

// One forwarded connection: its strand, and a signal for each of its two stages.
struct ForwardedTask {
  enum class Stage { setup, join, ended };
  explicit ForwardedTask(boost::asio::any_io_executor base) : strand(boost::asio::make_strand(base)) {}
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::cancellation_signal setup;  // bound to the set-up coroutine
  boost::asio::cancellation_signal join;   // bound to the join
  Stage stage = Stage::setup;              // on the strand
  bool cancelled = false;                  // on the strand
};

class ForwardedSet final : public ForwardedConnections, public std::enable_shared_from_this<ForwardedSet> {
 public:
  explicit ForwardedSet(const Options& options);

  Counts counts() const override;
  void stop() override;
  bool stopped() const override;
  boost::asio::awaitable<DrainResult> drain(std::chrono::steady_clock::duration limit) override;
  void cancel_all() override;

  // A control connection starts listening; nothing when the set is stopped.
  std::shared_ptr<ControlLink> attach(boost::asio::any_io_executor base);
  // Its control loop has ended: its queued Connection messages are dropped.
  void detach(const std::shared_ptr<ControlLink>& link);
  // A Connection message of `link`'s control connection.
  void admit(ContextPtr context, shared::Uuid id, const std::shared_ptr<ControlLink>& link);
  // A set-up slot for a warm connection (opened ahead of its visitor), only
  // when one is free and no Connection waits for it; false otherwise.
  bool try_acquire_setup();
  // A warm connection's slot is given back unused.
  void release_setup();
  // Serves `id` on `warm`, whose slot was taken with try_acquire_setup (on a
  // new connection when `warm` is empty: the warm one failed just now).
  void admit_warm(ContextPtr context, shared::Uuid id, const std::shared_ptr<ControlLink>& link,
                  std::optional<shared::Delimited<shared::TlsStream>> warm);

 private:
  struct Queued {
    ContextPtr context;
    shared::Uuid id;
    std::shared_ptr<ControlLink> link;
  };
  using Key = std::uint64_t;

  // Starts the set-up of `entry` (a slot is already counted for it); `refuse`
  // claims and closes it without a local connect.
  void start(Queued entry, bool refuse, std::optional<shared::Delimited<shared::TlsStream>> warm = std::nullopt);
  // On the task's strand once its set-up has ended.
  void set_up_ended(Key key, const std::shared_ptr<ForwardedTask>& task, ContextPtr context, const EndReport& report,
                    std::exception_ptr crashed, std::optional<SetUp> prepared);
  // A set-up slot is free: the next queued entry of a live control connection starts. Under the lock.
  void next_locked(std::vector<std::pair<Queued, bool>>& to_start);
  void finish(Key key);
  void drop(const Queued& entry, const char* why);
  void emit_cancel(const std::shared_ptr<ForwardedTask>& task);

  const std::size_t max_setups_;
  const std::size_t max_queued_;
  const std::size_t max_open_;
  const std::shared_ptr<Stats> stats_;

  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::size_t setting_up_ = 0;
  std::size_t open_ = 0;
  std::uint64_t refused_ = 0;
  std::uint64_t dropped_ = 0;
  Key next_key_ = 0;
  std::deque<Queued> queue_;
  std::unordered_map<Key, std::shared_ptr<ForwardedTask>> running_;
  std::vector<std::shared_ptr<ControlLink>> links_;
  // Drains waiting for running_ to empty: each is woken on its own strand.
  std::vector<std::function<void()>> waiters_;
};

}  // namespace dravik_lib::client
