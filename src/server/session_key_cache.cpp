/*
 * Looks up or derives a user's session keys under two locks: mu_ covers the map and the claims for
 * a moment, the entry's own mutex the whole derivation. Where both are held the entry's mutex is
 * taken first, so code holding mu_ must not wait for an entry.
 */
#include "server/session_key_cache.h"

namespace nurv::server {

Result<crypto::SecureBytes> SessionKeyCache::Get(int user_index, const Derive& derive, bool* derived) {
  if (derived) *derived = false;
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(mu_);
    if (cleared_) return Fail("session key cache closed");
    auto& slot = entries_[user_index];
    if (!slot) slot = std::make_shared<Entry>();
    e = slot;
    // A knock that comes after this connection then gets false from Claim and starts no task.
    e->claimed = true;
  }
  std::lock_guard entry_lock(e->mu);
  if (!e->keys) {
    auto fresh = derive();
    if (!fresh) {
      std::lock_guard lock(mu_);
      e->claimed = false;  // a later knock may try again
      return Fail(fresh.error());
    }
    auto mem = identity::SecureMemory::CopyToSecure(fresh->span());
    if (!mem) return Fail(mem.error());
    e->keys = std::move(*mem);
    if (derived) *derived = true;
  }
  crypto::SecureBytes out;
  auto st = e->keys->WithData([&](std::span<const uint8_t> d) { out = crypto::SecureBytes(d); });
  if (!st) return Fail(st.error());
  return out;
}

bool SessionKeyCache::Claim(int user_index) {
  std::lock_guard lock(mu_);
  if (cleared_) return false;
  auto& slot = entries_[user_index];
  if (!slot) slot = std::make_shared<Entry>();
  if (slot->claimed) return false;
  slot->claimed = true;
  return true;
}

void SessionKeyCache::Clear() {
  std::map<int, std::shared_ptr<Entry>> old;
  {
    std::lock_guard lock(mu_);
    cleared_ = true;
    old.swap(entries_);
  }
  // The map was detached under mu_, so waiting here for a running derivation blocks no other
  // caller.
  for (auto& [index, e] : old) {
    std::lock_guard entry_lock(e->mu);
    if (e->keys) (void)e->keys->Close();
    e->keys.reset();
  }
}

}  // namespace nurv::server
