#include "server/address_slots.h"

namespace nurv::server {

void AddressSlots::Slot::Release() {
  if (owner_ == nullptr) return;
  owner_->Give(address_);
  owner_ = nullptr;
}

std::unique_ptr<AddressSlots::Slot> AddressSlots::Take(const std::string& address) {
  {
    std::lock_guard lock(mu_);
    size_t& n = held_[address];
    if (per_address_ != 0 && n >= per_address_) return nullptr;
    ++n;
  }
  return std::make_unique<Slot>(*this, address);
}

size_t AddressSlots::Held(const std::string& address) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(address);
  return it == held_.end() ? 0 : it->second;
}

void AddressSlots::Give(const std::string& address) {
  std::lock_guard lock(mu_);
  auto it = held_.find(address);
  if (it == held_.end()) return;
  if (--it->second == 0) held_.erase(it);
}

}  // namespace nurv::server
