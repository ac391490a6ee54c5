// X25519 (RFC 7748) key pairs and shared secrets, through OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "crypto/secure_bytes.h"

namespace nurv::crypto {

inline constexpr size_t kX25519KeyBytes = 32;

struct X25519KeyPair {
  std::array<uint8_t, kX25519KeyBytes> public_key{};
  SecureBytes private_key;  // 32 bytes, wiped on destruction
};

// The key pair of a given private key (for known answers); any 32 bytes are a private key.
Result<X25519KeyPair> X25519FromPrivate(std::span<const uint8_t> private_key);
// A fresh random key pair.
Result<X25519KeyPair> X25519Generate();

// X25519(private, peer public). Fails on wrong lengths and when the result is all zeros, which a peer
// key of small order forces whatever the private key is.
Result<SecureBytes> X25519SharedSecret(std::span<const uint8_t> private_key,
                                       std::span<const uint8_t> peer_public);
// The same from a key pair of X25519Generate or X25519FromPrivate, cheaper: its public half is taken
// as it is instead of being computed again.
Result<SecureBytes> X25519SharedSecret(const X25519KeyPair& own, std::span<const uint8_t> peer_public);

}  // namespace nurv::crypto
