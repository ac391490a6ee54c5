// A user's knock words and the proofs a client sends for them. The twelve words come from the fingerprint
// list, chosen by SHA3-512 over an Argon2id key of the server's mnemonic, the server index and the user
// index; a proof is the lower-case hex HMAC-SHA256 of one word under the server's 32-byte knock pepper.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nurv::identity {

inline constexpr int kKnockWordCount = 12;

// Argon2id(joined words, "flint-harbor-%07d-mesh-%03d", t=1, 64 MiB, 4 lanes, 64 bytes) = K;
// word i = FingerprintWords[be32(SHA3-512(K || decimal i)[0..3]) mod 2048]. Words may repeat.
// Fails with "wordlist not loaded" when the lists are not published.
Result<std::vector<std::string>> DeriveKnockWords(std::span<const std::string> mnemonic_words,
                                                  int64_t server_index, int64_t user_index,
                                                  int count = kKnockWordCount);
// The same from the joined mnemonic text.
Result<std::vector<std::string>> DeriveKnockWords(std::string_view mnemonic, int64_t server_index,
                                                  int64_t user_index, int count = kKnockWordCount);

// hex(HMAC-SHA256(pepper, word)), 64 lower-case characters.
std::string KnockProof(std::span<const uint8_t> pepper, std::string_view word);
std::vector<std::string> KnockProofs(std::span<const uint8_t> pepper, std::span<const std::string> words);

// Fresh knocks: proofs over a nonce, the client's clock, the user index and the shell, so that no two
// knocks carry the same proofs and a knock seen on the wire serves no other user or shell. They are keyed
// by the user's twelve fresh-knock keys, never by the pepper itself, so that a user's credential file
// holds nothing that would let its holder knock as anyone else:
//
//   key i   = HMAC-SHA256(pepper, "NURV-FRESH2 key\n" || word i)
//   proof i = hex(HMAC-SHA256(key i, "NURV-FRESH2\n" || nonce || "\n" || time || "\n" || user index
//                             || "\n" || shell))
//
// nonce and time stand as in the knock's lines, the user index in decimal, the shell as the (last)
// "SHELL:" line gives it (empty without one).
inline constexpr size_t kFreshKnockKeySize = 32;
using FreshKnockKey = std::array<uint8_t, kFreshKnockKeySize>;

FreshKnockKey DeriveFreshKnockKey(std::span<const uint8_t> pepper, std::string_view word);
// "NURV-FRESH2 key\n" || word: what the pepper keys to make a fresh-knock key.
std::string FreshKnockKeyMessage(std::string_view word);
std::string FreshKnockMessage(std::string_view nonce, std::string_view time, int user_index,
                              std::string_view shell);
// The raw MAC of one proof.
FreshKnockKey FreshKnockMac(std::span<const uint8_t> key, std::string_view message);
// The twelve proof texts for the keys.
std::vector<std::string> FreshKnockProofs(std::span<const FreshKnockKey> keys, std::string_view nonce,
                                          std::string_view time, int user_index, std::string_view shell);

// The fresh proofs of earlier clients, HMAC-SHA256(pepper, word || "\n" || nonce || "\n" || time): no
// longer accepted; the server recognises them only to say why such a knock fails.
std::string RetiredFreshKnockMessage(std::string_view word, std::string_view nonce, std::string_view time);

// Compares a received proof text (public) with the expected MAC (secret): the text is decoded as 64
// lower-case hex digits and the raw bytes compared in constant time. Upper-case or other characters
// never match.
enum class ProofMatch { kMatch, kWrongLength, kMismatch };
ProofMatch CompareKnockProof(std::span<const uint8_t, 32> expected, std::string_view received);

}  // namespace nurv::identity
