// A region for one private key outside the ordinary heap: a crypto::LockedRegion of size + 16 bytes
// (pinned, left out of core dumps, wiped on release), with the same 64-bit canary in front of and behind
// the data so that an overrun into or out of the key is detected. Close wipes data and canaries, unpins
// and unmaps; a closed region refuses every further use.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>

#include "base/error.h"
#include "crypto/locked_region.h"

namespace nurv::identity {

class SecureMemory {
 public:
  // The canary value written on both sides of every region (native byte order).
  static constexpr uint64_t kCanary = 0x5eb1c0de9a7d3f61ULL;

  // A zeroed, unpinned region of `size` usable bytes; "invalid size: %d" for a size below 1.
  static Result<std::unique_ptr<SecureMemory>> AllocateSecure(int64_t size);
  // A filled and pinned region; "cannot copy nil data" for an absent input.
  static Result<std::unique_ptr<SecureMemory>> CopyToSecure(std::optional<std::span<const uint8_t>> data);

  ~SecureMemory();  // closes the region if Close was not called
  SecureMemory(const SecureMemory&) = delete;
  SecureMemory& operator=(const SecureMemory&) = delete;

  // Pins the whole region (canaries included); "mlock failed: %w".
  Status Lock();
  // Compares both canaries with their expected value. A closed region fails with ErrorKind::kClosed.
  Status CheckCanaries() const;
  // Wipes data and canaries, unpins and unmaps. Always succeeds.
  Status Close();

  // Runs fn(std::span<const uint8_t>) over the key bytes under the region's read lock. Fails with
  // "secure memory is closed" after Close.
  template <typename F>
  Status WithData(F&& fn) const {
    std::shared_lock lock(mu_);
    if (closed_) return Fail("secure memory is closed");
    fn(std::span<const uint8_t>(data_, size_));
    return Ok();
  }

  size_t size() const { return size_; }
  bool mlocked() const;
  bool closed() const;
  // The whole mapping (front canary, data, rear canary). For inspection and tests only; empty after Close.
  std::span<uint8_t> Region();

 private:
  SecureMemory(crypto::LockedRegion region, size_t size);

  mutable std::shared_mutex mu_;
  crypto::LockedRegion region_;  // size_ + 16 bytes: front canary, data, rear canary
  uint8_t* data_;                // region_.data() + 8
  size_t size_;
  bool closed_ = false;
  uint64_t before_canary_ = kCanary;
  uint64_t after_canary_ = kCanary;
  size_t before_offset_ = 0;
  size_t after_offset_;  // size_ + 8
};

}  // namespace nurv::identity
