// Argon2id (RFC 9106, version 0x13) without secret value or associated data.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "crypto/secure_bytes.h"

namespace nurv::crypto {

struct Argon2Params {
  uint32_t time_cost = 1;       // passes
  uint32_t memory_kib = 65536;  // memory in KiB
  uint32_t parallelism = 4;     // lanes, and threads used to fill them
  uint32_t output_length = 32;  // bytes
};

// Errors carry libargon2's message, e.g. "argon2id: Memory allocation error".
Result<SecureBytes> Argon2id(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                             const Argon2Params& params);
inline Result<SecureBytes> Argon2id(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                                    uint32_t time_cost, uint32_t memory_kib, uint32_t parallelism,
                                    uint32_t output_length) {
  return Argon2id(password, salt, Argon2Params{time_cost, memory_kib, parallelism, output_length});
}

}  // namespace nurv::crypto
