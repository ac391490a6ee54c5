// A user's knock words and the proofs a client sends for them. The twelve words come from the fingerprint
// list, chosen by SHA3-512 over an Argon2id key of the server's mnemonic, the server index and the user
// index; a proof is the lower-case hex HMAC-SHA256 of one word under the server's 32-byte knock pepper.
#pragma once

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

// A fresh knock's proofs cover a nonce and the client's clock, so that no two knocks carry the same
// proofs: proof i = hex(HMAC-SHA256(pepper, word i || "\n" || nonce || "\n" || time)), with the nonce and
// time texts exactly as they stand in the knock.
std::string FreshKnockMessage(std::string_view word, std::string_view nonce, std::string_view time);
std::vector<std::string> FreshKnockProofs(std::span<const uint8_t> pepper, std::span<const std::string> words,
                                          std::string_view nonce, std::string_view time);

}  // namespace nurv::identity
