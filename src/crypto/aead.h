// Authenticated encryption: ChaCha20-Poly1305 (RFC 8439) and AES-256-GCM, both with a 32-byte key,
// a 12-byte nonce and a 16-byte tag. Seal returns ciphertext followed by the tag; Open takes that
// form back and returns the plaintext only when the tag verifies (never a partial plaintext).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/encoding.h"
#include "base/error.h"

namespace nurv::crypto {

inline constexpr size_t kAeadKeySize = 32;
inline constexpr size_t kAeadNonceSize = 12;
inline constexpr size_t kAeadTagSize = 16;

// Errors: "invalid key size", "invalid nonce size", and for Open "message authentication failed"
// (also for an input shorter than the tag).
Result<Bytes> ChaCha20Poly1305Seal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                   std::span<const uint8_t> plaintext, std::span<const uint8_t> aad = {});
Result<Bytes> ChaCha20Poly1305Open(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                   std::span<const uint8_t> sealed, std::span<const uint8_t> aad = {});

Result<Bytes> Aes256GcmSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                            std::span<const uint8_t> plaintext, std::span<const uint8_t> aad = {});
Result<Bytes> Aes256GcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                            std::span<const uint8_t> sealed, std::span<const uint8_t> aad = {});

}  // namespace nurv::crypto
