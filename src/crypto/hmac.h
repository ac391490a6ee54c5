// HMAC (RFC 2104) with SHA-256 or SHA3-256, and HKDF with SHA-256 (RFC 5869).
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "crypto/hash.h"
#include "crypto/secure_bytes.h"

namespace nurv::crypto {

Digest32 HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);
Digest32 HmacSha256(std::span<const uint8_t> key, ByteParts parts);
Digest32 HmacSha3_256(std::span<const uint8_t> key, std::span<const uint8_t> data);
Digest32 HmacSha3_256(std::span<const uint8_t> key, ByteParts parts);

// Extract-then-expand. An empty salt means "no salt" (the extract step then keys HMAC with 32 zero
// bytes). Fails only when out_len exceeds 255 * 32 or is 0.
Result<SecureBytes> HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                               std::span<const uint8_t> info, size_t out_len);

}  // namespace nurv::crypto
