/*
 * Holds one secret in locked memory and computes HMAC-SHA256 with it, under a lock that many
 * readers can share. SetSecret has to succeed before HMAC gives a result, and Close or the
 * destructor releases the secret. The knock verifier checks proofs with HMAC and keys its replay
 * cache with KeyedHash.
 */
#include "access/knock_pepper.h"

#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/log.h"
#include "crypto/hmac.h"

namespace nurv::access {

KnockPepper::~KnockPepper() {
  std::unique_lock lock(mu_);
  secret_.Release();
}

Status KnockPepper::SetSecret(std::span<const uint8_t> bytes) {
  // Checked before anything is released, so bytes of the wrong length leave the current secret in
  // place.
  if (bytes.size() != kSize) {
    return Fail(nurv::Sprintf("pepper must be 32 bytes for HMAC-SHA256, got %d", bytes.size()));
  }
  std::unique_lock lock(mu_);
  // The old secret goes first. If the allocation then fails, none is held and HMAC gives empty
  // results.
  secret_.Release();
  auto region = crypto::LockedRegion::Allocate(bytes.size());
  if (!region) return Fail(Error::Wrap("failed to mlock pepper", region.error()));
  std::memcpy(region->data(), bytes.data(), bytes.size());
  secret_ = std::move(*region);
  log::Printf("✅ Pepper set (%d bytes) and mlocked", secret_.size());
  return Ok();
}

Bytes KnockPepper::HMAC(std::span<const uint8_t> data) const {
  std::shared_lock lock(mu_);
  if (secret_.data() == nullptr) {
    log::Printf("❌ CRITICAL: Pepper not available for HMAC");
    return {};
  }
  if (secret_.size() != kSize) {
    log::Printf("❌ CRITICAL: Pepper has invalid length: %d (expected 32)", secret_.size());
    return {};
  }
  const crypto::Digest32 mac = crypto::HmacSha256(secret_.bytes(), data);
  return Bytes(mac.begin(), mac.end());
}

crypto::Digest32 KnockPepper::KeyedHash(std::span<const uint8_t> data) const {
  std::shared_lock lock(mu_);
  return crypto::HmacSha256(secret_.bytes(), data);
}

Status KnockPepper::Close() {
  std::unique_lock lock(mu_);
  secret_.Release();
  return Ok();
}

bool KnockPepper::HasSecret() const {
  std::shared_lock lock(mu_);
  return secret_.data() != nullptr;
}

size_t KnockPepper::SecretLength() const {
  std::shared_lock lock(mu_);
  return secret_.size();
}

}  // namespace nurv::access
