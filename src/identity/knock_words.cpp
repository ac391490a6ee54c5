/*
 * Derives a repeatable list of words from a mnemonic and turns words into keyed proofs.
 * DeriveKnockWords runs Argon2id once, then hashes the resulting key with a counter to pick each
 * word. KnockProof is the HMAC step behind both batch functions: KnockProofs gives it the bare
 * word, FreshKnockProofs the word joined with a nonce and time, and both return proofs in word
 * order.
 */
#include "identity/knock_words.h"

#include "base/bytes.h"
#include "base/encoding.h"
#include "base/format.h"
#include "crypto/argon2.h"
#include "crypto/hash.h"
#include "crypto/hmac.h"
#include "identity/wordlists.h"
#include "identity/words.h"

namespace nurv::identity {

Result<std::vector<std::string>> DeriveKnockWords(std::span<const std::string> mnemonic_words,
                                                  int64_t server_index, int64_t user_index, int count) {
  crypto::SecureBytes password = JoinWordsSecure(mnemonic_words);
  return DeriveKnockWords(password.view(), server_index, user_index, count);
}

Result<std::vector<std::string>> DeriveKnockWords(std::string_view mnemonic, int64_t server_index,
                                                  int64_t user_index, int count) {
  const auto& list = FingerprintWords();
  if (list.empty()) return Fail("wordlist not loaded");
  // The indices enter only through the salt: server 12 and user 3 give
  // flint-harbor-0000012-mesh-003.
  std::string salt = nurv::Sprintf("flint-harbor-%07d-mesh-%03d", server_index, user_index);
  auto key = crypto::Argon2id(AsBytes(mnemonic), AsBytes(salt), {1, 65536, 4, 64});
  if (!key) return Fail(key.error());
  std::vector<std::string> words;
  for (int i = 0; i < count; ++i) {
    // The counter is hashed as decimal text, independent of count, so a larger count extends the
    // same list. Words may repeat.
    auto h = crypto::Sha3_512({key->span(), AsBytes(std::to_string(i))});
    const uint32_t n = LoadBe32(h.data());
    // In a list of 1000 words, n = 65536 picks index 536.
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

std::string FreshKnockMessage(std::string_view word, std::string_view nonce, std::string_view time) {
  std::string message;
  // The 2 is for the newlines: amber, n1 and 170 need 5 + 2 + 3 + 2 = 12 bytes. Reserving up front
  // avoids regrowth, which would leave copies of the word that FreshKnockProofs' Wipe cannot
  // reach.
  message.reserve(word.size() + nonce.size() + time.size() + 2);
  message.append(word).append(1, '\n').append(nonce).append(1, '\n').append(time);
  return message;
}

std::vector<std::string> FreshKnockProofs(std::span<const uint8_t> pepper, std::span<const std::string> words,
                                          std::string_view nonce, std::string_view time) {
  std::vector<std::string> proofs;
  proofs.reserve(words.size());
  for (const auto& w : words) {
    std::string message = FreshKnockMessage(w, nonce, time);
    proofs.push_back(KnockProof(pepper, message));
    crypto::Wipe(message);
  }
  return proofs;
}

}  // namespace nurv::identity
