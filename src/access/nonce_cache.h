// The nonces of fresh knocks that passed their proofs, each kept until the server's wall clock passes
// its knock's time plus the authorization window plus one second: by then the knock is stale, so no
// knock can be fresh once its nonce is forgotten. A claim is never released.
//
// Every user index has a quota of live nonces, and the cache as a whole has room for every allowed
// user's quota, so one user who knocks as fast as they can fills only their own share and never shuts
// out the others. A cache that is full anyway (a capacity set below that) refuses new claims and
// forgets nothing early.
//
// Memory: one live nonce costs about 72 bytes of heap (a 48-byte hash node, its bucket slot and 16
// bytes in its expiry second's list, with the lists' slack; measured 72.1 bytes and 81 MB resident for
// 999,000 nonces). With the default quota of 1000 a user holds at most about 72 KB, and all 999 user
// indices together at most 999,000 nonces, about 72 MB of heap: reached only when every one of them
// knocks about 1000 times within one window.
//
// Not thread-safe: the knock verifier holds its lock around every call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

namespace nurv::access {

class NonceCache {
 public:
  using Nonce = std::array<uint8_t, 16>;
  static constexpr size_t kDefaultUserQuota = 1000;
  static constexpr int kMaxUserIndex = 999;

  enum class Outcome { kNew, kSeen, kQuotaExceeded, kFull };

  // capacity: live nonces in all; user_quota: live nonces of one user index (1 to 999).
  NonceCache(size_t capacity, size_t user_quota);

  // Forgets every nonce whose expiry (a wall-clock second) lies before now, then claims nonce for
  // user_index until expires: kSeen when it is live already (whoever claimed it), kQuotaExceeded when
  // the user holds its quota, kFull when the cache holds its capacity.
  Outcome Claim(const Nonce& nonce, int user_index, int64_t expires, int64_t now);

  size_t Size() const { return live_.size(); }
  size_t UserCount(int user_index) const;
  size_t Capacity() const { return capacity_; }
  size_t UserQuota() const { return user_quota_; }

 private:
  struct Hash {
    uint64_t seed;
    size_t operator()(const Nonce& nonce) const noexcept;
  };
  void Expire(int64_t now);

  const size_t capacity_;
  const size_t user_quota_;
  // nonce -> user index. The hash is seeded per process; a user who picks nonces to collide still
  // lengthens only chains of their own quota's size.
  std::unordered_map<Nonce, uint16_t, Hash> live_;
  std::map<int64_t, std::vector<Nonce>> by_expiry_;  // expiry second -> the nonces that end then
  std::vector<uint32_t> per_user_;                   // live nonces per user index
};

}  // namespace nurv::access
