/*
 * Fills buffers with unpredictable bytes by two routes. RandomFill takes every byte from OpenSSL's
 * random source, and RandomBytes wraps it for a new buffer; Keystream draws only its seed that way
 * and lets the cipher produce the rest. Fill calls Rekey whenever left_ is zero, a value that
 * covers never keyed, used up and failed alike.
 */
#include "crypto/random.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "crypto/secure_bytes.h"

namespace nurv::crypto {

Status RandomFill(std::span<uint8_t> out) {
  while (!out.empty()) {
    size_t n = std::min<size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return Fail("random source failed");
    out = out.subspan(n);
  }
  return Ok();
}

Result<Bytes> RandomBytes(size_t size) {
  Bytes out(size);
  if (auto s = RandomFill(out); !s) return Fail(s.error());
  return out;
}

namespace {
constexpr uint64_t kKeystreamBytesPerKey = uint64_t{1} << 30;
EVP_CIPHER_CTX* AsCtx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }
}  // namespace

void Keystream::Free::operator()(void* ctx) const { EVP_CIPHER_CTX_free(AsCtx(ctx)); }

// Reached only with left_ at zero, so an early return on a failed seed leaves it there and the
// next Fill tries again.
Status Keystream::Rekey() {
  uint8_t seed[32 + 16];
  if (auto st = RandomFill(seed); !st) return st;
  if (!ctx_) ctx_.reset(EVP_CIPHER_CTX_new());
  const bool ok =
      ctx_ && EVP_EncryptInit_ex(AsCtx(ctx_.get()), EVP_chacha20(), nullptr, seed, seed + 32) == 1;
  Wipe(seed, sizeof seed);
  if (!ok) {
    ctx_.reset();
    left_ = 0;
    return Fail("random source failed");
  }
  left_ = kKeystreamBytesPerKey;
  return Ok();
}

Status Keystream::Fill(std::span<uint8_t> out) {
  while (!out.empty()) {
    if (left_ == 0) {
      if (auto st = Rekey(); !st) return st;
    }
    // Stops at the key's remaining allowance: with left_ at 100, a 250-byte request takes 100
    // bytes, rekeys, then takes 150.
    const size_t n = static_cast<size_t>(std::min<uint64_t>({out.size(), left_, INT_MAX}));
    std::memset(out.data(), 0, n);  // the cipher of zeros is the keystream itself
    int len = 0;
    if (EVP_EncryptUpdate(AsCtx(ctx_.get()), out.data(), &len, out.data(), static_cast<int>(n)) != 1 ||
        static_cast<size_t>(len) != n) {
      left_ = 0;
      return Fail("random source failed");
    }
    left_ -= n;
    out = out.subspan(n);
  }
  return Ok();
}

}  // namespace nurv::crypto
