// CRYSTALS-Dilithium, round-3 version 3.1, parameter set Dilithium5 (K = 8, L = 7, eta = 2, d = 13,
// tau = 60, gamma1 = 2^19, gamma2 = (q - 1) / 32, omega = 75): key generation from a 32-byte seed,
// deterministic signing and verification. The keys and signatures use the round-3 encodings:
//   public key  (2592 bytes) = rho || t1 (10 bits per coefficient)
//   private key (4864 bytes) = rho || key || tr || s1 || s2 (3 bits each) || t0 (13 bits each)
//   signature   (4595 bytes) = c-tilde (32) || z (20 bits each) || h (omega + K bytes)
// with tr = SHAKE256(public key) cut to 32 bytes. These are not the keys or signatures of the final
// ML-DSA-87 standard, whose seed expansion, private-key packing and hashing differ.
//
// Key generation and signing run without branches or memory indices that depend on secret data, apart
// from rejection steps whose outcome is public (see crypto/declassify.h); their intermediates are wiped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nurv::crypto {

inline constexpr size_t kDilithium5SeedBytes = 32;
inline constexpr size_t kDilithium5PublicKeyBytes = 2592, kDilithium5PrivateKeyBytes = 4864;
inline constexpr size_t kDilithium5SignatureBytes = 4595;

// A generated key pair. The private key is wiped when the pair is destroyed or assigned over.
struct Dilithium5KeyPair {
  std::vector<uint8_t> public_key;
  std::vector<uint8_t> private_key;

  Dilithium5KeyPair() = default;
  Dilithium5KeyPair(const Dilithium5KeyPair&) = default;
  Dilithium5KeyPair(Dilithium5KeyPair&&) noexcept = default;
  Dilithium5KeyPair& operator=(const Dilithium5KeyPair& other);
  Dilithium5KeyPair& operator=(Dilithium5KeyPair&& other) noexcept;
  ~Dilithium5KeyPair();

  // Overwrites the private key with zeros and empties it.
  void WipePrivate() noexcept;
};

// Derives the key pair from seed (zeta). The same seed always gives the same keys. Only a failure of
// the SHAKE implementation itself (the crypto library cannot provide it) can stop key generation; that
// ends the process with a log line, as no key could be trusted after it.
Dilithium5KeyPair GenerateDilithium5(std::span<const uint8_t, kDilithium5SeedBytes> seed);

// Signs message with a 4864-byte private key; the 4595-byte signature. Deterministic: the masking seed
// is SHAKE256(key || mu), so the same key and message always give the same signature. A private key of
// any other length gives an empty vector, never a signature.
std::vector<uint8_t> SignDilithium5(std::span<const uint8_t> private_key, std::span<const uint8_t> message);

// True only when signature is a valid signature of message under the 2592-byte public key. Keys and
// signatures of other lengths give false.
bool VerifyDilithium5(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                      std::span<const uint8_t> signature);

}  // namespace nurv::crypto
