// A bound on the connections one client address holds open before it has logged in (knock connections,
// and shell-port connections until their login succeeds). Without one, a few hundred idle connections
// from one address hold enough descriptors and tasks to slow every other client's knock.
//
// Threads: Take and the release of a slot run on any task; the counts are guarded by mu_.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace nurv::server {

// The bound when the settings give none (rate_limiting.max_preauth_connections_per_address).
inline constexpr size_t kDefaultPreauthConnectionsPerAddress = 16;

class AddressSlots {
 public:
  // per_address 0 means no bound.
  explicit AddressSlots(size_t per_address) : per_address_(per_address) {}
  AddressSlots(const AddressSlots&) = delete;
  AddressSlots& operator=(const AddressSlots&) = delete;

  // One slot held for an address until it is destroyed or Release() is called.
  class Slot {
   public:
    Slot(AddressSlots& owner, std::string address) : owner_(&owner), address_(std::move(address)) {}
    ~Slot() { Release(); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    // Gives the slot back (idempotent).
    void Release();

   private:
    AddressSlots* owner_;
    std::string address_;
  };

  // A slot for the address, or null when it already holds per_address of them. The slots must not
  // outlive this object.
  std::unique_ptr<Slot> Take(const std::string& address);
  // Slots the address holds now.
  size_t Held(const std::string& address) const;
  size_t per_address() const { return per_address_; }

 private:
  void Give(const std::string& address);

  const size_t per_address_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, size_t> held_;  // only addresses that hold at least one
};

}  // namespace nurv::server
