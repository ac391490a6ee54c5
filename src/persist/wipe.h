// Overwriting secrets before their memory is freed (private keys, the pepper, the mnemonic, shares).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/secure_bytes.h"

namespace nurv::persist {

inline void wipe(std::vector<uint8_t>& b) {
  crypto::Wipe(b.data(), b.size());
  b.clear();
}

inline void wipe(std::string& s) {
  crypto::Wipe(s.data(), s.size());
  s.clear();
}

// Wipes a buffer when it goes out of scope.
template <typename T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& v) : v_(v) {}
  ~WipeOnExit() { wipe(v_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  T& v_;
};

}  // namespace nurv::persist
