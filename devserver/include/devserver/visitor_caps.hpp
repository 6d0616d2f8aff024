// Counts of the front door's visitors (from accept in all, once joined also
// per tunnel domain),
// against the caps that keep one busy domain (or all of them) from taking
// every descriptor of the devserver.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace devserver {

class VisitorCaps : public std::enable_shared_from_this<VisitorCaps> {
 public:
  // Holds one counted visitor; the count drops when the slot goes.
  class Slot {
   public:
    Slot(std::shared_ptr<VisitorCaps> caps, std::string domain);
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot();

   private:
    std::shared_ptr<VisitorCaps> caps_;
    std::string domain_;
  };
  // Why a visitor was not counted.
  struct TunnelFull {
    std::size_t cap;
  };
  struct AllFull {
    std::size_t cap;
  };

  VisitorCaps(std::size_t per_tunnel, std::size_t total) : per_tunnel_(per_tunnel), total_(total) {}

  // Counts a visitor of `domain` unless a cap is reached.
  std::variant<Slot, TunnelFull, AllFull> admit(const std::string& domain);
  // Counts, in all only, a visitor that has not sent its request head yet;
  // nothing when the total cap is reached.
  std::optional<Slot> admit_arriving();

 private:
  void release(const std::string& domain);

  const std::size_t per_tunnel_;
  const std::size_t total_;
  std::mutex lock_;
  std::size_t joined_ = 0;                        // guarded by lock_
  std::map<std::string, std::size_t> by_domain_;  // guarded by lock_; no zero counts
};

}  // namespace devserver
