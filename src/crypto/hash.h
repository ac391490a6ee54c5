// One-shot hashes over one or several byte strings (concatenated in order), and a streaming hasher.
// The digests cannot fail for lack of input validity; an internal library failure ends the process.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include "base/encoding.h"

namespace nurv::crypto {

using Digest32 = std::array<uint8_t, 32>;
using Digest64 = std::array<uint8_t, 64>;
using ByteParts = std::initializer_list<std::span<const uint8_t>>;

Digest32 Sha256(std::span<const uint8_t> data);
Digest32 Sha256(ByteParts parts);
Digest32 Sha3_256(std::span<const uint8_t> data);
Digest32 Sha3_256(ByteParts parts);
Digest64 Sha3_512(std::span<const uint8_t> data);
Digest64 Sha3_512(ByteParts parts);

// Extendable-output functions: `out_len` bytes of output.
Bytes Shake128(std::span<const uint8_t> data, size_t out_len);
Bytes Shake128(ByteParts parts, size_t out_len);
Bytes Shake256(std::span<const uint8_t> data, size_t out_len);
Bytes Shake256(ByteParts parts, size_t out_len);

enum class HashAlgorithm { kSha256, kSha3_256, kSha3_512 };

// Streaming form for inputs that arrive in pieces: Update any number of times, then Finish once.
class Hasher {
 public:
  explicit Hasher(HashAlgorithm algorithm);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;

  void Update(std::span<const uint8_t> data);
  // The digest (32 or 64 bytes). The hasher must not be used afterwards.
  Bytes Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nurv::crypto
