// The 32-byte knock pepper, held in a crypto::LockedRegion of its own (pinned, excluded from core dumps,
// wiped when the pepper is replaced or closed).
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <span>

#include "base/encoding.h"
#include "base/error.h"
#include "crypto/hash.h"
#include "crypto/locked_region.h"

namespace nurv::access {

class KnockPepper {
 public:
  static constexpr size_t kSize = 32;

  KnockPepper() = default;
  ~KnockPepper();
  KnockPepper(const KnockPepper&) = delete;
  KnockPepper& operator=(const KnockPepper&) = delete;

  // Replaces the secret with a copy of bytes, which must be 32 bytes long.
  Status SetSecret(std::span<const uint8_t> bytes);
  // HMAC-SHA256 keyed with the secret over data; empty (matching no proof) when no secret is held.
  Bytes HMAC(std::span<const uint8_t> data) const;
  // Wipes and releases the secret; afterwards HMAC gives empty results. Always succeeds.
  Status Close();

  bool HasSecret() const;
  size_t SecretLength() const;

  // HMAC-SHA256 keyed with whatever secret is held (an empty key once closed), without the warnings of
  // HMAC. The replay cache keys its entries with it.
  crypto::Digest32 KeyedHash(std::span<const uint8_t> data) const;

 private:
  // Knocks read the secret while shutdown may close it: readers share the lock, SetSecret and Close
  // take it exclusively, so no knock ever reads a page that has been unmapped.
  mutable std::shared_mutex mu_;
  crypto::LockedRegion secret_;  // empty while no secret is held
};

}  // namespace nurv::access
