/*
 * Keeps a key between two canaries in its own mapping and controls access to it until it is
 * closed. For a 32-byte key the mapping has 48 bytes: front canary at 0, data at 8, rear canary at
 * 40. Allocation writes the canaries, CopyToSecure adds data and pinning, and Close ends all use.
 * Pinning and closing take the mutex exclusively, while readers share it.
 */
#include "identity/secure_memory.h"

#include <cstring>

#include "base/format.h"

namespace nurv::identity {

// region_ is declared before data_ and therefore initialised first; data_ must be taken from the
// member, since the parameter has been moved from.
SecureMemory::SecureMemory(crypto::LockedRegion region, size_t size)
    : region_(std::move(region)), data_(region_.data() + 8), size_(size), after_offset_(size + 8) {}

SecureMemory::~SecureMemory() { (void)Close(); }

Result<std::unique_ptr<SecureMemory>> SecureMemory::AllocateSecure(int64_t size) {
  if (size < 1) return Fail(nurv::Sprintf("invalid size: %d", size));
  const size_t n = static_cast<size_t>(size);
  auto region = crypto::LockedRegion::Map(n + 16);
  if (!region) return Wrap("mmap failed", *region.error().Cause());
  std::memcpy(region->data(), &kCanary, 8);
  // Copied bytewise because the rear canary may be unaligned: for 33 data bytes it starts at
  // offset 41.
  std::memcpy(region->data() + n + 8, &kCanary, 8);
  return std::unique_ptr<SecureMemory>(new SecureMemory(std::move(*region), n));
}

Result<std::unique_ptr<SecureMemory>> SecureMemory::CopyToSecure(
    std::optional<std::span<const uint8_t>> data) {
  if (!data) return Fail("cannot copy nil data");
  // An empty but present input fails here with "invalid size: 0".
  auto region = AllocateSecure(static_cast<int64_t>(data->size()));
  if (!region) return Fail(region.error());
  std::memcpy((*region)->data_, data->data(), data->size());
  // A key that cannot be pinned is wiped and refused, not handed out unpinned.
  if (auto s = (*region)->Lock(); !s) {
    (void)(*region)->Close();
    return Fail(s.error());
  }
  return region;
}

Status SecureMemory::Lock() {
  std::unique_lock lock(mu_);
  if (closed_) return Fail("secure memory is closed");
  if (auto st = region_.Lock(); !st)
    return Wrap("mlock failed", st.error().Cause() ? *st.error().Cause() : st.error());
  return Ok();
}

Status SecureMemory::CheckCanaries() const {
  std::shared_lock lock(mu_);
  if (closed_) return Fail("secure memory is closed", ErrorKind::kClosed);
  const uint8_t* orig = region_.data();
  uint64_t got = 0;
  std::memcpy(&got, orig + before_offset_, 8);
  if (got != before_canary_) {
    return Fail(nurv::Sprintf("memory corruption detected: before-data canary mismatch (got %x, want %x)",
                              got, before_canary_));
  }
  std::memcpy(&got, orig + after_offset_, 8);
  if (got != after_canary_) {
    return Fail(nurv::Sprintf("memory corruption detected: after-data canary mismatch (got %x, want %x)", got,
                              after_canary_));
  }
  return Ok();
}

Status SecureMemory::Close() {
  // Waits for running WithData and CheckCanaries calls, so the mapping does not vanish under a
  // reader. A WithData callback must therefore not close or lock its own region: it would
  // deadlock.
  std::unique_lock lock(mu_);
  if (closed_) return Ok();
  region_.Release();  // wipes data and canaries, unpins, unmaps
  data_ = nullptr;
  closed_ = true;
  return Ok();
}

bool SecureMemory::mlocked() const {
  std::shared_lock lock(mu_);
  return region_.locked();
}

bool SecureMemory::closed() const {
  std::shared_lock lock(mu_);
  return closed_;
}

// The span outlives the lock taken here, so the caller must not use it once the region is closed.
std::span<uint8_t> SecureMemory::Region() {
  std::shared_lock lock(mu_);
  if (closed_) return {};
  return {region_.data(), size_ + 16};
}

}  // namespace nurv::identity
