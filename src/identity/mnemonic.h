// The base mnemonic: nine words from the fingerprint list, derived deterministically from the operator's
// master secret and optional passphrase (NFKD-normalised), through HKDF-SHA256 and Argon2id. It does not
// depend on the server index; every later derivation takes it as input.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/secure_bytes.h"

namespace nurv::identity {

inline constexpr std::string_view kSaltPrefix = "KVR-42-HARMONIZATION-FERN";
inline constexpr std::string_view kBaseContextLabel = "KVR42-BASE-IDENTITY";
inline constexpr int kBaseWordCount = 9;
inline constexpr size_t kMinSecretBytes = 8;
// A secret shorter than this (in characters) is accepted, but a first start warns about it: one knock's
// user name or the public fingerprint lets anyone test guesses of it offline.
inline constexpr size_t kRecommendedSecretChars = 20;
// Random bytes in a generated master secret (192 bits).
inline constexpr size_t kGeneratedSecretBytes = 24;

// At least 8 bytes and not made of ASCII digits only.
Status ValidateSecret(std::string_view secret);

// The secret's length in characters (UTF-8 code points; a byte of invalid UTF-8 counts as one).
size_t SecretCharacters(std::string_view secret);
// Shorter than kRecommendedSecretChars characters.
inline bool IsShortSecret(std::string_view secret) {
  return SecretCharacters(secret) < kRecommendedSecretChars;
}

// A fresh master secret from the system's random source: kGeneratedSecretBytes random bytes in Base64
// (32 characters), which ValidateSecret accepts.
Result<std::string> GenerateMasterSecret();

// The outcome of the once-only word-list check (shared by all callers; the check runs once).
Status EnsureWordlistLoaded();

// The nine words joined with single blanks. Costs one Argon2id run with 256 MiB and 8 passes.
Result<std::string> DeriveBaseIdentityMnemonic(std::string_view secret, std::string_view passphrase);

// The general form behind the base mnemonic.
Result<std::string> deriveMnemonicWithContext(std::string_view secret, std::string_view passphrase,
                                              int word_count, int64_t index, std::string_view label);
// 32 bytes: HKDF-SHA256 over "prefix|secret|count|label|passphrase|index" (NFKD), info
// "KVR42-salt-derivation", no salt.
Result<crypto::SecureBytes> deriveDerivationSalt(std::string_view secret, std::string_view passphrase,
                                                 int word_count, int64_t index, std::string_view label);
// 4 * word_count bytes: Argon2id(secret || passphrase, salt), stretched for index >= 1, expanded with
// HKDF-SHA256 (salt = the derivation salt, info "KVR42-word-derivation").
Result<crypto::SecureBytes> expandEntropy(std::string_view secret, std::string_view passphrase,
                                          std::span<const uint8_t> salt, int word_count, int64_t index);
// `rounds` times: bytes = first min(len, 32) bytes of SHA-256(bytes || uint32be(i)).
crypto::SecureBytes stretchEntropy(std::span<const uint8_t> bytes, int64_t rounds);
// Word i = FingerprintWords[(be32(entropy[4i..4i+3]) ^ (i * 2654435761 mod 2^32)) mod list length].
Result<std::vector<std::string>> generateWordsFromEntropy(std::span<const uint8_t> entropy, int count);

}  // namespace nurv::identity
