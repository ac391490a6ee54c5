/*
 * Remembers which nonces have been claimed, so that each can be claimed once while it is live.
 * Claim first drops the expired ones, then looks for a repeat, the user's quota and the total
 * capacity, and records the nonce only if all of them allow it. The three containers describe the
 * same set of nonces and must change together.
 */
#include "access/nonce_cache.h"

#include <cstring>

#include "crypto/random.h"

namespace nurv::access {
namespace {

uint64_t RandomSeed() {
  uint64_t seed = 0x9e3779b97f4a7c15ULL;
  std::array<uint8_t, 8> bytes{};
  // If no random bytes can be had, the constant stays as the seed and construction still succeeds.
  if (crypto::RandomFill(bytes)) std::memcpy(&seed, bytes.data(), sizeof seed);
  return seed;
}

uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

}  // namespace

size_t NonceCache::Hash::operator()(const Nonce& nonce) const noexcept {
  uint64_t a = 0, b = 0;
  std::memcpy(&a, nonce.data(), 8);
  std::memcpy(&b, nonce.data() + 8, 8);
  return static_cast<size_t>(Mix(Mix(a ^ seed) ^ b));
}

NonceCache::NonceCache(size_t capacity, size_t user_quota)
    : capacity_(capacity),
      user_quota_(user_quota),
      live_(0, Hash{RandomSeed()}),
      per_user_(kMaxUserIndex + 1, 0) {}

size_t NonceCache::UserCount(int user_index) const {
  if (user_index < 0 || user_index > kMaxUserIndex) return 0;
  return per_user_[static_cast<size_t>(user_index)];
}

void NonceCache::Expire(int64_t now) {
  // The comparison is strict: a nonce with expiry 100 is still live at second 100 and is dropped
  // at 101.
  while (!by_expiry_.empty() && by_expiry_.begin()->first < now) {
    for (const Nonce& nonce : by_expiry_.begin()->second) {
      auto it = live_.find(nonce);
      if (it == live_.end()) continue;
      uint32_t& count = per_user_[it->second];
      if (count > 0) --count;
      live_.erase(it);
    }
    by_expiry_.erase(by_expiry_.begin());
  }
}

NonceCache::Outcome NonceCache::Claim(const Nonce& nonce, int user_index, int64_t expires, int64_t now) {
  Expire(now);
  // Comes before the quota test, so a repeated nonce is reported as seen even when its user has no
  // room left.
  if (live_.contains(nonce)) return Outcome::kSeen;
  if (user_index < 0 || user_index > kMaxUserIndex) return Outcome::kQuotaExceeded;
  uint32_t& count = per_user_[static_cast<size_t>(user_index)];
  if (count >= user_quota_) return Outcome::kQuotaExceeded;
  if (live_.size() >= capacity_) return Outcome::kFull;
  live_.emplace(nonce, static_cast<uint16_t>(user_index));
  by_expiry_[expires].push_back(nonce);
  ++count;
  return Outcome::kNew;
}

}  // namespace nurv::access
