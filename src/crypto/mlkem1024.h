// ML-KEM-1024 (FIPS 203; k = 4, eta1 = eta2 = 2, du = 11, dv = 5): key generation from the seeds
// (d, z), encapsulation from the message m, and decapsulation with implicit rejection. The deterministic
// entry points exist so that known answers can be reproduced; the key agreement uses the random ones.
//
// Work on secret data (the private vector, the message, the shared secret, the re-encryption
// comparison) runs without branches or table indices that depend on it. Every intermediate is wiped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "crypto/secure_bytes.h"

namespace nurv::crypto {

inline constexpr size_t kMlKem1024SeedBytes = 32;  // d, z and m
inline constexpr size_t kMlKem1024EncapsulationKeyBytes = 1568;
inline constexpr size_t kMlKem1024DecapsulationKeyBytes = 3168;
inline constexpr size_t kMlKem1024CiphertextBytes = 1568;
inline constexpr size_t kMlKem1024SharedSecretBytes = 32;

struct MlKem1024KeyPair {
  std::vector<uint8_t> encapsulation_key;  // public
  SecureBytes decapsulation_key;           // wiped on destruction
};

struct MlKem1024Encapsulation {
  std::vector<uint8_t> ciphertext;
  SecureBytes shared_secret;
};

// The key pair of the seeds d and z. The same seeds always give the same keys.
MlKem1024KeyPair MlKem1024KeyGen(std::span<const uint8_t, kMlKem1024SeedBytes> d,
                                 std::span<const uint8_t, kMlKem1024SeedBytes> z);
// A key pair from fresh random seeds; fails only when the random source does.
Result<MlKem1024KeyPair> MlKem1024GenerateKeyPair();

// The input check on an encapsulation key: the right length, and every one of its 1024 12-bit
// coefficients below q (so that decoding and re-encoding gives the same bytes).
bool MlKem1024EncapsulationKeyValid(std::span<const uint8_t> ek);

// Encapsulation to `ek` with the message m. Fails when `ek` does not pass the check above.
Result<MlKem1024Encapsulation> MlKem1024Encaps(std::span<const uint8_t> ek,
                                               std::span<const uint8_t, kMlKem1024SeedBytes> m);
// Encapsulation with a fresh random message.
Result<MlKem1024Encapsulation> MlKem1024Encaps(std::span<const uint8_t> ek);

// The shared secret of `ct`. A ciphertext that does not re-encrypt to itself gives the implicit-rejection
// secret (derived from z and the ciphertext) rather than an error, so a forged ciphertext is told apart
// only at the next step of the protocol. Fails only on wrong lengths or a decapsulation key whose stored
// hash of the encapsulation key does not match.
Result<SecureBytes> MlKem1024Decaps(std::span<const uint8_t> dk, std::span<const uint8_t> ct);

}  // namespace nurv::crypto
