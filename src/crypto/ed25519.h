// Ed25519 (RFC 8032) key pairs from a 32-byte seed, plus signing and verification.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/encoding.h"
#include "base/error.h"
#include "crypto/secure_bytes.h"

namespace nurv::crypto {

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;
inline constexpr size_t kEd25519SignatureSize = 64;

struct Ed25519KeyPair {
  std::array<uint8_t, kEd25519PublicKeySize> public_key{};
  SecureBytes private_key;  // 64 bytes: the seed followed by the public key
};

// Fails with "invalid ed25519 seed size" unless the seed is 32 bytes.
Result<Ed25519KeyPair> Ed25519FromSeed(std::span<const uint8_t> seed);

// `private_key` is the 64-byte form (seed followed by public key) or the 32-byte seed.
Result<Bytes> Ed25519Sign(std::span<const uint8_t> private_key, std::span<const uint8_t> message);
bool Ed25519Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature);

}  // namespace nurv::crypto
