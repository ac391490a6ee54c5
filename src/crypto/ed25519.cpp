/*
 * Wraps OpenSSL's raw-key Ed25519 calls so that callers deal in byte spans only. Each operation
 * builds its own EVP_PKEY from the given bytes and frees it on return, so no state passes between
 * calls. Derivation yields a private key whose first half is the seed, and signing needs only that
 * half.
 */
#include "crypto/ed25519.h"

#include <openssl/evp.h>

#include <memory>

namespace nurv::crypto {
namespace {

// Overload resolution picks the matching free call from the pointer type, so one deleter serves
// both handles.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

}  // namespace

Result<Ed25519KeyPair> Ed25519FromSeed(std::span<const uint8_t> seed) {
  if (seed.size() != kEd25519SeedSize) return Fail("invalid ed25519 seed size");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return Fail("ed25519 key generation failed");
  Ed25519KeyPair pair;
  // len goes in as the buffer's capacity and comes back as the number of bytes written.
  size_t len = pair.public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &len) != 1 ||
      len != pair.public_key.size()) {
    return Fail("ed25519 key generation failed");
  }
  pair.private_key = SecureBytes(kEd25519PrivateKeySize);
  std::copy(seed.begin(), seed.end(), pair.private_key.begin());
  std::copy(pair.public_key.begin(), pair.public_key.end(), pair.private_key.begin() + kEd25519SeedSize);
  return pair;
}

Result<Bytes> Ed25519Sign(std::span<const uint8_t> private_key, std::span<const uint8_t> message) {
  if (private_key.size() != kEd25519PrivateKeySize && private_key.size() != kEd25519SeedSize) {
    return Fail("invalid ed25519 private key size");
  }
  // Only the first 32 bytes, the seed, are read, so the 64-byte and 32-byte forms of a key give
  // the same signature.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, private_key.data(), kEd25519SeedSize));
  if (!key) return Fail("invalid ed25519 private key");
  std::unique_ptr<EVP_MD_CTX, PkeyFree> ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing and OpenSSL accepts no
  // separate digest for it.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return Fail("ed25519 signing failed");
  }
  Bytes sig(kEd25519SignatureSize);
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size()) {
    return Fail("ed25519 signing failed");
  }
  return sig;
}

bool Ed25519Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, PkeyFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // OpenSSL reports a match as 1 and may return 0 or a negative value otherwise, so the result
  // must not be used as a plain truth value.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace nurv::crypto
