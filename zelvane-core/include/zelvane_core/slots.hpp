// Counted slots: a shared count of things alive at once (connections of a
// server, of a tunnel), held by one Slot per thing and given back when the
// Slot goes, whichever thread ends it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace zelvane_core::slots {

class Slot {
 public:
  using Count = std::shared_ptr<std::atomic<std::size_t>>;

  // Counts one in on `count` (a null count counts nothing).
  explicit Slot(Count count) : count_(std::move(count)) {
    if (count_) ++*count_;
  }
  // One slot of `count` unless `cap` are held already (a cap of 0 is no cap).
  static std::optional<Slot> try_take(const Count& count, std::size_t cap) {
    if (cap != 0 && count->fetch_add(1) >= cap) {
      count->fetch_sub(1);
      return std::nullopt;
    }
    if (cap == 0) ++*count;
    return Slot(count, Adopt{});
  }

  Slot(Slot&&) noexcept = default;
  Slot& operator=(Slot&&) = delete;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (count_) --*count_;
  }

 private:
  struct Adopt {};
  Slot(Count count, Adopt) : count_(std::move(count)) {}  // already counted
  Count count_;
};

}  // namespace zelvane_core::slots
