/*
 * Turns a server mnemonic into a user's knock words, and words into the proofs sent for them.
 * Plain proofs MAC each word directly under the pepper. Fresh ones first derive a key per word
 * with DeriveFreshKnockKey, then MAC one shared message under each key, so FreshKnockProofs needs
 * neither the pepper nor the words. CompareKnockProof checks received hex against a raw MAC.
 */
#include "identity/knock_words.h"

#include "base/bytes.h"
#include "base/encoding.h"
#include "base/format.h"
#include "crypto/argon2.h"
#include "crypto/hash.h"
#include "crypto/hmac.h"
#include "crypto/secure_bytes.h"
#include "identity/wordlists.h"
#include "identity/words.h"

namespace nurv::identity {

Result<std::vector<std::string>> DeriveKnockWords(std::span<const std::string> mnemonic_words,
                                                  int64_t server_index, int64_t user_index, int count) {
  // The joined mnemonic is wiped on return; the view stays valid because the other overload
  // finishes first.
  crypto::SecureBytes password = JoinWordsSecure(mnemonic_words);
  return DeriveKnockWords(password.view(), server_index, user_index, count);
}

Result<std::vector<std::string>> DeriveKnockWords(std::string_view mnemonic, int64_t server_index,
                                                  int64_t user_index, int count) {
  const auto& list = FingerprintWords();
  // Also keeps the modulo below from dividing by zero.
  if (list.empty()) return Fail("wordlist not loaded");
  std::string salt = nurv::Sprintf("flint-harbor-%07d-mesh-%03d", server_index, user_index);
  auto key = crypto::Argon2id(AsBytes(mnemonic), AsBytes(salt), {1, 65536, 4, 64});
  if (!key) return Fail(key.error());
  std::vector<std::string> words;
  for (int i = 0; i < count; ++i) {
    // The counter alone sets words apart, so word i does not depend on count: a larger count only
    // extends the list.
    auto h = crypto::Sha3_512({key->span(), AsBytes(std::to_string(i))});
    const uint32_t n = LoadBe32(h.data());
    // First hash bytes 00 00 08 05 read big-endian give 2053, which in a list of 2048 picks entry
    // 5.
    words.push_back(list[n % list.size()]);
    crypto::Wipe(h);
  }
  return words;
}

std::string KnockProof(std::span<const uint8_t> pepper, std::string_view word) {
  auto mac = crypto::HmacSha256(pepper, AsBytes(word));
  std::string hex = HexEncode(mac);
  crypto::Wipe(mac);
  return hex;
}

std::vector<std::string> KnockProofs(std::span<const uint8_t> pepper, std::span<const std::string> words) {
  std::vector<std::string> proofs;
  proofs.reserve(words.size());
  for (const auto& w : words) proofs.push_back(KnockProof(pepper, w));
  return proofs;
}

namespace {

// This label makes the MAC input differ from the bare word that KnockProof uses under the same
// pepper.
constexpr std::string_view kFreshKeyLabel = "NURV-FRESH2 key\n";
constexpr std::string_view kFreshProofLabel = "NURV-FRESH2\n";

int LowerHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string FreshKnockKeyMessage(std::string_view word) {
  std::string message;
  // With the full length reserved the appends do not reallocate, so no partial copy of the word is
  // left in freed memory, out of reach of the caller's Wipe.
  message.reserve(kFreshKeyLabel.size() + word.size());
  message.append(kFreshKeyLabel).append(word);
  return message;
}

FreshKnockKey DeriveFreshKnockKey(std::span<const uint8_t> pepper, std::string_view word) {
  std::string message = FreshKnockKeyMessage(word);
  const FreshKnockKey key = crypto::HmacSha256(pepper, AsBytes(message));
  crypto::Wipe(message);
  return key;
}

std::string FreshKnockMessage(std::string_view nonce, std::string_view time, int user_index,
                              std::string_view shell) {
  const std::string index = std::to_string(user_index);
  std::string message;
  // The 3 counts the newlines. Nonce ab, time 17, index 5 and no shell give 12 + 2 + 2 + 1 + 0 + 3
  // = 20 bytes; the newline before the empty shell stays.
  message.reserve(kFreshProofLabel.size() + nonce.size() + time.size() + index.size() + shell.size() + 3);
  message.append(kFreshProofLabel).append(nonce).append(1, '\n').append(time).append(1, '\n');
  message.append(index).append(1, '\n').append(shell);
  return message;
}

FreshKnockKey FreshKnockMac(std::span<const uint8_t> key, std::string_view message) {
  return crypto::HmacSha256(key, AsBytes(message));
}

std::vector<std::string> FreshKnockProofs(std::span<const FreshKnockKey> keys, std::string_view nonce,
                                          std::string_view time, int user_index, std::string_view shell) {
  const std::string message = FreshKnockMessage(nonce, time, user_index, shell);
  std::vector<std::string> proofs;
  proofs.reserve(keys.size());
  for (const FreshKnockKey& key : keys) {
    FreshKnockKey mac = FreshKnockMac(key, message);
    proofs.push_back(HexEncode(mac));
    crypto::Wipe(mac);
  }
  return proofs;
}

// Here the word is part of the message, not of the key, so the result holds it in plain text.
std::string RetiredFreshKnockMessage(std::string_view word, std::string_view nonce, std::string_view time) {
  std::string message;
  message.reserve(word.size() + nonce.size() + time.size() + 2);
  message.append(word).append(1, '\n').append(nonce).append(1, '\n').append(time);
  return message;
}

ProofMatch CompareKnockProof(std::span<const uint8_t, 32> expected, std::string_view received) {
  // Settling the length first lets the loop read up to index 63 without running past the text.
  if (received.size() != 2 * expected.size()) return ProofMatch::kWrongLength;
  // The received text is public: decoding it may branch. Only the comparison touches the secret.
  std::array<uint8_t, 32> raw{};
  for (size_t i = 0; i < raw.size(); ++i) {
    const int hi = LowerHexValue(received[2 * i]), lo = LowerHexValue(received[2 * i + 1]);
    if (hi < 0 || lo < 0) return ProofMatch::kMismatch;
    // Both halves are 0 to 15 here, since a -1 has already returned: digits 3 and f give 3 << 4 |
    // 15 = 63.
    raw[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return crypto::ConstantTimeEqual(raw, expected) ? ProofMatch::kMatch : ProofMatch::kMismatch;
}

}  // namespace nurv::identity
