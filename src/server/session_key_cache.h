// Session keys per user index, kept in locked memory after the first derivation: they are a pure
// function of the mnemonic, the server index and the user index, and each derivation costs one
// Argon2id run with 64 MiB. Concurrent first connections of one user index wait for one derivation;
// other users are not held up by it. A knock claims the derivation ahead of the user's connection
// (Claim), so that it runs beside the knock-word derivation and the connection finds the keys ready or
// waits only for the rest of that run. Clear() wipes everything (at shutdown).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "crypto/secure_bytes.h"
#include "identity/secure_memory.h"

namespace nurv::server {

class SessionKeyCache {
 public:
  using Derive = std::function<Result<crypto::SecureBytes>()>;
  // The 64 key bytes of user_index, derived with `derive` if not cached yet. `derived` tells the
  // caller whether this call ran the derivation.
  Result<crypto::SecureBytes> Get(int user_index, const Derive& derive, bool* derived = nullptr);
  // True when nobody has derived or started to derive the keys of user_index yet: the caller is to
  // derive them now (with Get). At most one caller is told so per index, unless its derivation fails.
  bool Claim(int user_index);
  void Clear();

 private:
  struct Entry {
    std::mutex mu;  // held while the entry's keys are derived
    std::unique_ptr<identity::SecureMemory> keys;
    bool claimed = false;  // guarded by the cache's mu_: a derivation has run, runs, or is about to
  };
  std::mutex mu_;  // guards entries_ (never held during a derivation)
  std::map<int, std::shared_ptr<Entry>> entries_;
  bool cleared_ = false;
};

}  // namespace nurv::server
