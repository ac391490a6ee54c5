#include "access/knock_pepper.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/log.h"
#include "crypto/hmac.h"
#include "crypto/secure_bytes.h"

namespace nurv::access {

KnockPepper::~KnockPepper() {
  std::unique_lock lock(mu_);
  ReleaseLocked();
}

void KnockPepper::ReleaseLocked() {
  if (page_ == nullptr) return;
  crypto::Wipe(page_, page_size_);
  munlock(page_, page_size_);
  munmap(page_, page_size_);
  page_ = nullptr;
  page_size_ = 0;
  length_ = 0;
}

Status KnockPepper::SetSecret(std::span<const uint8_t> bytes) {
  if (bytes.size() != kSize) {
    return Fail(nurv::Sprintf("pepper must be 32 bytes for HMAC-SHA256, got %d", bytes.size()));
  }
  std::unique_lock lock(mu_);
  ReleaseLocked();
  const long page = sysconf(_SC_PAGESIZE);
  const size_t size = page > 0 ? static_cast<size_t>(page) : 4096;
  void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    return Fail(Error::Wrap("failed to mlock pepper", ErrnoError("mmap", errno)));
  }
  auto* p = static_cast<uint8_t*>(mem);
  if (mlock(p, size) != 0) {
    const int err = errno;
    crypto::Wipe(p, size);
    munmap(p, size);
    return Fail(Error::Wrap("failed to mlock pepper", ErrnoError("mlock", err)));
  }
  madvise(p, size, MADV_DONTDUMP);
  std::memcpy(p, bytes.data(), bytes.size());
  page_ = p;
  page_size_ = size;
  length_ = bytes.size();
  log::Printf("✅ Pepper set (%d bytes) and mlocked", length_);
  return Ok();
}

Bytes KnockPepper::HMAC(std::span<const uint8_t> data) const {
  std::shared_lock lock(mu_);
  if (page_ == nullptr) {
    log::Printf("❌ CRITICAL: Pepper not available for HMAC");
    return {};
  }
  if (length_ != kSize) {
    log::Printf("❌ CRITICAL: Pepper has invalid length: %d (expected 32)", length_);
    return {};
  }
  const crypto::Digest32 mac = crypto::HmacSha256(std::span<const uint8_t>(page_, length_), data);
  return Bytes(mac.begin(), mac.end());
}

crypto::Digest32 KnockPepper::KeyedHash(std::span<const uint8_t> data) const {
  std::shared_lock lock(mu_);
  return crypto::HmacSha256(std::span<const uint8_t>(page_, page_ ? length_ : 0), data);
}

Status KnockPepper::Close() {
  std::unique_lock lock(mu_);
  ReleaseLocked();
  return Ok();
}

bool KnockPepper::HasSecret() const {
  std::shared_lock lock(mu_);
  return page_ != nullptr;
}

size_t KnockPepper::SecretLength() const {
  std::shared_lock lock(mu_);
  return length_;
}

}  // namespace nurv::access
