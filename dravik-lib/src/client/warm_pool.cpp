// The warm connection pool: opening connections ahead, watching them while
// they wait, handing one to a visitor, and the rules that keep a server which
// closes them from seeing a storm of new ones.
#include "warm_pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>
#include <tuple>

#include "zelvane_core/async.hpp"
#include "zelvane_core/async_deadline.hpp"

namespace dravik_lib::client {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using shared::Delimited;
using shared::TlsStream;
using zelvane_core::async::use_nothrow;
using zelvane_core::log::Level;

namespace {

// Closures of unused warm connections counted together, and how many stop the warming.
constexpr std::chrono::minutes k_closure_window{1};
constexpr std::size_t k_closures_to_stop = 3;
// The longest pause of the warming.
constexpr std::chrono::minutes k_longest_pause{10};
// How soon to try again when every set-up slot was taken.
constexpr std::chrono::milliseconds k_gate_retry{200};

// What ended a warm connection's wait.
enum class Woken { readable, idle, signalled };

// Waits on the caller's strand until `stream` is readable, `idle_at` passes,
// or `wake` is emitted on that strand (a visitor took the connection, or the
// pool stops).
awaitable<Woken> wait_readable(TlsStream& stream, std::chrono::steady_clock::time_point idle_at,
                               asio::cancellation_signal& wake) {
  const auto strand = co_await asio::this_coro::executor;
  auto readable = stream.socket().async_wait(tcp::socket::wait_read, use_nothrow);
  auto limited = zelvane_core::async::with_deadline(std::move(readable), idle_at - std::chrono::steady_clock::now());
  auto token = asio::bind_cancellation_slot(wake.slot(), asio::as_tuple(asio::use_awaitable));
  auto [failed, outcome] = co_await asio::co_spawn(strand, std::move(limited), std::move(token));
  wake.slot().clear();
  if (failed) std::rethrow_exception(failed);
  if (!outcome) co_return std::chrono::steady_clock::now() >= idle_at ? Woken::idle : Woken::signalled;
  const auto [ec] = *outcome;
  co_return ec == asio::error::operation_aborted ? Woken::signalled : Woken::readable;
}

std::chrono::milliseconds pause_after(std::chrono::milliseconds first, int suspensions) {
  auto pause = first;
  for (int i = 0; i < suspensions && pause < k_longest_pause; ++i) pause *= 2;
  return std::min<std::chrono::milliseconds>(pause, k_longest_pause);
}

}  // namespace

WarmPool::WarmPool(ContextPtr context, std::shared_ptr<ControlLink> link)
    : context_(std::move(context)),
      link_(std::move(link)),
      set_(context_->forwarded),
      base_(link_->base),
      target_(std::min(context_->options.pool, k_max_pool)),
      suspension_(std::make_shared<asio::steady_timer>(asio::make_strand(base_))),
      gate_retry_(std::make_shared<asio::steady_timer>(asio::make_strand(base_))) {}

void WarmPool::start() {
  std::size_t to_open = 0;
  {
    std::lock_guard lock(mutex_);
    to_open = refill_locked();
    publish_locked();
  }
  spawn(to_open);
}

bool WarmPool::serve(const shared::Uuid& id) {
  std::shared_ptr<Warm> warm;
  std::size_t to_open = 0;
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || ready_.empty()) return false;
    warm = ready_.front();
    ready_.pop_front();
    warm->claimed = id;
    probing_ = false;  // warm connections work again
    suspensions_ = 0;
    to_open = refill_locked();
    publish_locked();
  }
  // The watcher hands the connection over once its wait is cancelled, on its own strand.
  asio::post(warm->strand, [warm] { warm->wake.emit(asio::cancellation_type::terminal); });
  spawn(to_open);
  return true;
}

void WarmPool::stop() {
  std::deque<std::shared_ptr<Warm>> closing;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    closing.swap(ready_);
    for (const auto& warm : closing) warm->closing = true;
    publish_locked();
  }
  for (const auto& warm : closing) {
    asio::post(warm->strand, [warm] { warm->wake.emit(asio::cancellation_type::terminal); });
  }
  asio::post(suspension_->get_executor(), [timer = suspension_] { timer->cancel(); });
  asio::post(gate_retry_->get_executor(), [timer = gate_retry_] { timer->cancel(); });
}

std::size_t WarmPool::refill_locked() {
  if (stopped_ || suspended_) return 0;
  const auto now = std::chrono::steady_clock::now();
  while (!closures_.empty() && now - closures_.front() > k_closure_window) closures_.pop_front();
  // After a closure, or while probing, one at a time.
  const bool one_at_a_time = probing_ || !closures_.empty();
  std::size_t to_open = 0;
  while (ready_.size() + opening_ < target_) {
    if (one_at_a_time && opening_ > 0) break;
    if (!set_->try_acquire_setup()) {
      schedule_gate_retry_locked();
      break;
    }
    ++opening_;
    ++to_open;
  }
  return to_open;
}

void WarmPool::spawn(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto strand = asio::make_strand(base_);
    asio::co_spawn(strand, open_one(shared_from_this(), strand), asio::detached);
  }
}

void WarmPool::schedule_gate_retry_locked() {
  if (refill_scheduled_) return;
  refill_scheduled_ = true;
  gate_retry_->expires_after(k_gate_retry);
  gate_retry_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    std::size_t to_open = 0;
    {
      std::lock_guard lock(self->mutex_);
      self->refill_scheduled_ = false;
      if (ec) return;
      to_open = self->refill_locked();
    }
    self->spawn(to_open);
  });
}

void WarmPool::closed_unused_locked() {
  const auto now = std::chrono::steady_clock::now();
  closures_.push_back(now);
  while (!closures_.empty() && now - closures_.front() > k_closure_window) closures_.pop_front();
  if (suspended_ || (!probing_ && closures_.size() < k_closures_to_stop)) return;
  suspended_ = true;
  probing_ = false;
  const auto pause = pause_after(context_->options.pool_retry, suspensions_);
  if (suspensions_ < 30) ++suspensions_;
  if (!said_stopped_) {
    said_stopped_ = true;
    emit(
        Level::debug, "dravik-lib/src/client:warm", "warm connections paused: the server closes them before use",
        {{"closed_within_a_minute", std::to_string(closures_.size())}, {"retry_in_ms", std::to_string(pause.count())}});
  }
  suspension_->expires_after(pause);
  suspension_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    std::size_t to_open = 0;
    {
      std::lock_guard lock(self->mutex_);
      self->suspended_ = false;
      self->probing_ = true;
      self->closures_.clear();
      to_open = self->refill_locked();
    }
    self->spawn(to_open);
  });
}

void WarmPool::publish_locked() {
  if (context_->options.stats) context_->options.stats->warm(ready_.size(), target_);
}

awaitable<void> WarmPool::open_one(std::shared_ptr<WarmPool> self, asio::any_io_executor strand) {
  auto warm = std::make_shared<Warm>(strand);
  auto stream = co_await open_tls(self->context_);
  std::optional<error::Error> failure;
  if (!stream) {
    failure = std::move(stream.error());
  } else {
    warm->framed.emplace(std::move(*stream));
    if (self->context_->authenticator) {
      auto answered = co_await self->context_->authenticator->client_handshake(*warm->framed);
      if (!answered) failure = std::move(answered.error());
    }
  }
  if (failure) {
    emit(Level::debug, "dravik-lib/src/client:warm", "warm connection failed", {{"err", failure->display()}});
    warm->framed.reset();
    self->set_->release_setup();
    std::size_t to_open = 0;
    {
      std::lock_guard lock(self->mutex_);
      --self->opening_;
      self->closed_unused_locked();
      to_open = self->refill_locked();
    }
    self->spawn(to_open);
    co_return;
  }
  bool stopped = false;
  {
    std::lock_guard lock(self->mutex_);
    --self->opening_;
    stopped = self->stopped_;
    if (!stopped) self->ready_.push_back(warm);
    self->publish_locked();
  }
  if (stopped) {
    warm->framed->stream().close();
    self->set_->release_setup();
    co_return;
  }
  co_await hold(std::move(self), std::move(warm));
}

awaitable<void> WarmPool::hold(std::shared_ptr<WarmPool> self, std::shared_ptr<Warm> warm) {
  TlsStream& stream = warm->framed->stream();
  const auto idle_at = std::chrono::steady_clock::now() + self->context_->options.pool_idle;
  End end = End::closed_by_server;
  bool lasted = false;
  for (;;) {
    const Woken woken = co_await wait_readable(stream, idle_at, warm->wake);
    bool still_open = true;
    if (woken == Woken::readable) {
      // Readable: a session ticket, an alert, the end, or bytes the server may not send yet.
      char byte = 0;
      const auto step = stream.try_read_some(&byte, 1);
      if (step.need == TlsStream::Need::nothing) {
        still_open = false;
      } else {
        stream.release_idle_buffers();
      }
    }
    std::lock_guard lock(self->mutex_);
    if (warm->claimed) {
      end = still_open ? End::claimed : End::claimed_but_closed;
      break;
    }
    if (warm->closing) {
      end = End::stopped;
      break;
    }
    if (woken == Woken::idle || !still_open) {
      std::erase(self->ready_, warm);
      if (still_open) {
        end = End::idle;
        lasted = true;
      } else {
        end = End::closed_by_server;
      }
      self->publish_locked();
      break;
    }
  }

  if (end == End::claimed || end == End::claimed_but_closed) {
    const shared::Uuid id = *warm->claimed;
    std::optional<Delimited<TlsStream>> framed;
    if (end == End::claimed) framed = std::move(*warm->framed);
    warm.reset();
    // The set-up slot this connection held passes to the visitor's set-up.
    self->set_->admit_warm(self->context_, id, self->link_, std::move(framed));
    co_return;
  }
  if (end == End::closed_by_server) {
    emit(Level::debug, "dravik-lib/src/client:warm", "warm connection closed by the server before use");
  } else {
    stream.close();
  }
  warm.reset();
  self->set_->release_setup();
  if (end == End::stopped) co_return;
  std::size_t to_open = 0;
  {
    std::lock_guard lock(self->mutex_);
    if (end == End::closed_by_server) {
      self->closed_unused_locked();
    } else if (lasted) {
      self->probing_ = false;  // the server keeps them: warm as many as asked again
    }
    to_open = self->refill_locked();
  }
  self->spawn(to_open);
}

}  // namespace dravik_lib::client
