#include "identity/secure_memory.h"

#include "base/format.h"
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "crypto/secure_bytes.h"

namespace nurv::identity {

SecureMemory::SecureMemory(uint8_t* orig, size_t size)
    : orig_(orig), data_(orig + 8), size_(size), after_offset_(size + 8) {}

SecureMemory::~SecureMemory() { (void)Close(); }

Result<std::unique_ptr<SecureMemory>> SecureMemory::AllocateSecure(int64_t size) {
  if (size < 1) return Fail(nurv::Sprintf("invalid size: %d", size));
  size_t total = static_cast<size_t>(size) + 16;
  void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return Wrap("mmap failed", ErrnoError("", errno));
  auto* orig = static_cast<uint8_t*>(p);
  std::memcpy(orig, &kCanary, 8);
  std::memcpy(orig + static_cast<size_t>(size) + 8, &kCanary, 8);
  return std::unique_ptr<SecureMemory>(new SecureMemory(orig, static_cast<size_t>(size)));
}

Result<std::unique_ptr<SecureMemory>> SecureMemory::CopyToSecure(
    std::optional<std::span<const uint8_t>> data) {
  if (!data) return Fail("cannot copy nil data");
  auto region = AllocateSecure(static_cast<int64_t>(data->size()));
  if (!region) return Fail(region.error());
  std::memcpy((*region)->data_, data->data(), data->size());
  if (auto s = (*region)->Lock(); !s) {
    (void)(*region)->Close();
    return Fail(s.error());
  }
  return region;
}

Status SecureMemory::Lock() {
  std::unique_lock lock(mu_);
  if (closed_) return Fail("secure memory is closed");
  if (mlocked_) return Ok();
  if (mlock(orig_, size_ + 16) != 0) return Wrap("mlock failed", ErrnoError("", errno));
  mlocked_ = true;
  return Ok();
}

Status SecureMemory::CheckCanaries() const {
  std::shared_lock lock(mu_);
  if (closed_) return Fail("secure memory is closed", ErrorKind::kClosed);
  uint64_t got = 0;
  std::memcpy(&got, orig_ + before_offset_, 8);
  if (got != before_canary_) {
    return Fail(nurv::Sprintf("memory corruption detected: before-data canary mismatch (got %x, want %x)", got,
                             before_canary_));
  }
  std::memcpy(&got, orig_ + after_offset_, 8);
  if (got != after_canary_) {
    return Fail(nurv::Sprintf("memory corruption detected: after-data canary mismatch (got %x, want %x)", got,
                             after_canary_));
  }
  return Ok();
}

Status SecureMemory::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return Ok();
  crypto::Wipe(data_, size_);
  crypto::Wipe(orig_ + before_offset_, 8);
  crypto::Wipe(orig_ + after_offset_, 8);
  size_t total = size_ + 16;
  if (mlocked_) (void)munlock(orig_, total);
  mlocked_ = false;
  closed_ = true;
  int rc = munmap(orig_, total);
  int err = errno;
  orig_ = data_ = nullptr;
  if (rc != 0) return Fail(ErrnoError("munmap failed", err));
  return Ok();
}

bool SecureMemory::mlocked() const {
  std::shared_lock lock(mu_);
  return mlocked_;
}

bool SecureMemory::closed() const {
  std::shared_lock lock(mu_);
  return closed_;
}

std::span<uint8_t> SecureMemory::Region() {
  std::shared_lock lock(mu_);
  if (closed_) return {};
  return {orig_, size_ + 16};
}

}  // namespace nurv::identity
