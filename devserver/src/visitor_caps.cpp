// The front door's visitor counts and caps.
#include "devserver/visitor_caps.hpp"

namespace devserver {

// Counts each admitted visitor in one total, and under its domain when admit() is given one, for
// as long as its Slot lives; the Slot's destructor hands the count back through release(). Both
// admit functions check the caps and count under a single lock hold, so two callers cannot take
// the same last place.
VisitorCaps::Slot::Slot(std::shared_ptr<VisitorCaps> caps, std::string domain)
    : caps_(std::move(caps)), domain_(std::move(domain)) {}

VisitorCaps::Slot::~Slot() {
  if (caps_) caps_->release(domain_);
}

std::variant<VisitorCaps::Slot, VisitorCaps::TunnelFull, VisitorCaps::AllFull> VisitorCaps::admit(
    const std::string& domain) {
  {
    std::lock_guard guard(lock_);
    if (joined_ >= total_) return AllFull{total_};
    auto& of_domain = by_domain_[domain];
    if (of_domain >= per_tunnel_) return TunnelFull{per_tunnel_};  // never a new entry: the cap is positive
    ++of_domain;
    ++joined_;
  }
  return Slot(shared_from_this(), domain);
}

std::optional<VisitorCaps::Slot> VisitorCaps::admit_arriving() {
  {
    std::lock_guard guard(lock_);
    if (joined_ >= total_) return std::nullopt;
    ++joined_;
  }
  return Slot(shared_from_this(), std::string());
}

void VisitorCaps::release(const std::string& domain) {
  std::lock_guard guard(lock_);
  --joined_;
  const auto it = by_domain_.find(domain);
  // Erased at zero, so the map does not grow with domains that have no visitors left.
  if (it != by_domain_.end() && --it->second == 0) by_domain_.erase(it);
}

}  // namespace devserver
