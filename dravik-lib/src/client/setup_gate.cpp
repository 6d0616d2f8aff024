// Admission of forwarded connections into set-up, one slot each.
#include "setup_gate.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

namespace dravik_lib::client {

// The decision is made under the lock and carried out after it, so logging and spawning never hold
// up other callers.
void SetupGate::admit(shared::Uuid id) {
  enum class Decision { start, wait, drop };
  Decision decision = Decision::drop;
  {
    std::lock_guard lock(mutex_);
    // The slot is counted before the task exists, so concurrent calls cannot exceed max_setups.
    if (running_ < context_->options.max_setups) {
      ++running_;
      decision = Decision::start;
    } else if (waiting_.size() < context_->options.max_queued) {
      waiting_.push_back(id);
      decision = Decision::wait;
    }
  }
  if (decision == Decision::start) {
    start(id);  // outside the lock: spawning may run the task at once
  } else if (decision == Decision::drop) {
    if (context_->options.stats) context_->options.stats->dropped();
    emit(zelvane_core::log::Level::warn, "dravik-lib/src/client:gate", "connection dropped: set-up queue full",
         {{"id", id.to_string()}});
  }
}

bool SetupGate::try_acquire() {
  std::lock_guard lock(mutex_);
  if (running_ >= context_->options.max_setups || !waiting_.empty()) return false;
  ++running_;
  return true;
}

// Each started task must release exactly once. With a connection waiting, the slot passes straight
// to it and running_ stays unchanged: two running and one queued remain two running.
void SetupGate::release() {
  shared::Uuid next;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      --running_;
      return;
    }
    next = waiting_.front();
    waiting_.pop_front();
  }
  start(next);
}

// The task receives a shared pointer to the gate, so the gate must itself be owned by a
// shared_ptr.
void SetupGate::start(shared::Uuid id) {
  boost::asio::co_spawn(boost::asio::make_strand(base_), connection_task(context_, id, shared_from_this()),
                        boost::asio::detached);
}

}  // namespace dravik_lib::client
