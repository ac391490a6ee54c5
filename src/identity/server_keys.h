// The server's key material, derived deterministically from the base mnemonic's words and the server
// index: the Dilithium5 (round-3) and Ed25519 key pairs, and the 32-byte knock pepper.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "crypto/secure_bytes.h"

namespace nurv::identity {

inline constexpr size_t kDilithiumPublicKeySize = 2592;
inline constexpr size_t kDilithiumPrivateKeySize = 4864;
inline constexpr size_t kPepperSize = 32;

struct ServerKeys {
  crypto::SecureBytes DilithiumPrivate;  // 4864 bytes
  crypto::SecureBytes Ed25519Private;    // 64 bytes: seed followed by public key
  Bytes DilithiumPublic;                 // 2592 bytes
  Bytes Ed25519Public;                   // 32 bytes
  std::string Fingerprint;               // left empty; the server's fingerprint is its identity's
  crypto::SecureBytes Pepper;            // left empty; see deriveServerPepper
};

// H = SHA3-512(joined words "|" index); Dilithium seed H[0..31]; Ed25519 seed SHA3-256(H[32..63] "ed25519").
Result<ServerKeys> deriveServerKeysFromMnemonic(std::span<const std::string> words, int64_t index);
// The same from the joined mnemonic text.
Result<ServerKeys> deriveServerKeysFromMnemonic(std::string_view mnemonic, int64_t index);

// SHA3-512(Argon2id(joined words, "walnut-lagoon-%07d", t=1, 64 MiB, 4 lanes, 64 bytes) "server-pepper-%d")
// truncated to 32 bytes.
Result<crypto::SecureBytes> deriveServerPepper(std::span<const std::string> words, int64_t index);
// The same from the joined mnemonic text.
Result<crypto::SecureBytes> deriveServerPepper(std::string_view mnemonic, int64_t index);

struct DilithiumKeys {
  Bytes public_key;                 // 2592 bytes
  crypto::SecureBytes private_key;  // 4864 bytes
};
// Uses the first 32 bytes of the seed; fails with "seed too short: need at least 32 bytes".
Result<DilithiumKeys> generateDilithiumFromSeed(std::span<const uint8_t> seed);

// A byte source over a fixed seed: hands out the seed once, then reports end of stream
// (ErrorKind::kEndOfStream). Key generation draws its randomness from it.
class seedReader {
 public:
  explicit seedReader(std::span<const uint8_t> seed) : seed_(seed) {}
  Result<size_t> Read(std::span<uint8_t> buffer);

 private:
  std::span<const uint8_t> seed_;
  size_t off_ = 0;
};

}  // namespace nurv::identity
