/*
 * Checks how a secret and an optional passphrase become a nine-word mnemonic, first in single
 * steps and then through the public entry. The steps form a chain: the salt goes into the entropy
 * expansion, and the entropy picks the words. Expected values come from derivation.json, so a
 * change in any of these steps shows as a mismatch with stored results. Word lookups need the
 * published lists, which the global environment in wordlists_test.cpp loads before the tests run.
 */
#include "identity/mnemonic.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/encoding.h"
#include "crypto/nfkd.h"
#include "identity/wordlists.h"
#include "identity/words.h"
#include "vectors.h"

namespace nurv::identity {
namespace {

using testing::DerivationVectors;

// "1234567" is both too short and all digits, yet the length message is expected, so the length
// check has to come before the digit check.
TEST(ValidateSecret, CountsBytesAndRejectsAsciiDigitsOnly) {
  struct Case {
    std::string secret;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"1234567", "secret must be at least 8 characters"},
      {"abcdefg", "secret must be at least 8 characters"},
      {"\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4", nullptr},  // four two-byte letters = 8 bytes
      {"12345678", "secret cannot be numbers only - please include letters or symbols"},
      {"12345678901234567890", "secret cannot be numbers only - please include letters or symbols"},
      {"12345678a", nullptr},
      {"1234 5678", nullptr},
      {"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4", nullptr},  // Arabic-Indic digits are not ASCII digits
      {"1234567\xff", nullptr},                       // an invalid byte counts as a non-digit
  };
  for (const auto& c : cases) {
    auto s = ValidateSecret(c.secret);
    if (c.error == nullptr) {
      EXPECT_TRUE(s) << c.secret;
    } else {
      // This must be an ASSERT: the next line reads error(), which an accepted secret does not
      // have.
      ASSERT_FALSE(s) << c.secret;
      EXPECT_EQ(s.error().Message(), c.error);
    }
  }
  // The public entry hands on the validation message unchanged, without a prefix of its own.
  auto r = DeriveBaseIdentityMnemonic("1234567", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "secret must be at least 8 characters");
}

// The limit lies at 20 characters. A byte count would take the 38-byte case for long enough, and
// only a character count calls it short.
TEST(ShortSecret, CountsCharactersNotBytes) {
  struct Case {
    std::string secret;
    bool is_short;
  } cases[] = {
      {"19-characters-only!", true},
      {"twenty-characters-ok", false},
      // Nineteen two-byte letters (38 bytes) are still nineteen characters; twenty are enough.
      {std::string(19 * 2, '\0'), true},
      {std::string(20 * 2, '\0'), false},
  };
  // Only the last two cases are rewritten. Their zero bytes just set the length, and each pair is
  // replaced by the two bytes of one letter, so 38 bytes become 19 letters and 40 become 20.
  for (size_t i = 0; i < 2; ++i) {
    std::string& two_byte = cases[2 + i].secret;
    for (size_t j = 0; j < two_byte.size(); j += 2) two_byte.replace(j, 2, "\xc3\xa4");
  }
  for (const auto& c : cases) EXPECT_EQ(IsShortSecret(c.secret), c.is_short) << c.secret;
}

TEST(GenerateMasterSecret, GivesDistinctAcceptedSecretsOf192Bits) {
  auto a = GenerateMasterSecret();
  auto b = GenerateMasterSecret();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const std::string& s : {*a, *b}) {
    EXPECT_TRUE(ValidateSecret(s)) << s;
    EXPECT_FALSE(IsShortSecret(s)) << s;
    auto raw = Base64Decode(s);
    ASSERT_TRUE(raw.has_value()) << s;
    // 192 bits are 24 bytes, which Base64 writes as 32 characters without padding. That is above
    // the 20-character limit, so a generated secret is not reported as short.
    EXPECT_EQ(raw->size() * 8, 192u);
    EXPECT_EQ(s.find_first_of("\r\n "), std::string::npos);  // one line for -secret-file
  }
}

TEST(EnsureWordlistLoaded, SameOutcomeForConcurrentCallers) {
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ok += EnsureWordlistLoaded().has_value(); });
  // Destroying a jthread joins it, so all four additions are done before the counter is read.
  threads.clear();
  EXPECT_EQ(ok.load(), 4);
}

TEST(MnemonicParts, StretchAndWordSelection) {
  const auto& ex = testing::Derived()["stretch_example"];
  Bytes in = HexDecode(ex["input_hex"].get<std::string>()).value();
  EXPECT_EQ(HexEncode(stretchEntropy(in, ex["rounds"].get<int>())), ex["output_hex"].get<std::string>());
  // Zero rounds must return the input as it is.
  EXPECT_EQ(HexEncode(stretchEntropy(in, 0)), HexEncode(in));
  EXPECT_EQ(stretchEntropy(Bytes(16, 1), 2).size(), 16u);  // shorter inputs keep their length

  // Nine words need 36 bytes, four for each word, so 35 is the largest size that must be refused.
  auto r = generateWordsFromEntropy(Bytes(35, 0), 9);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "insufficient entropy: need 36 bytes, have 35");
  // Zero entropy still gives different words per position: the index mixing keeps them apart.
  auto words = generateWordsFromEntropy(Bytes(36, 0), 9).value();
  EXPECT_EQ(words[0], FingerprintWords()[0]);
  // 2654435761 % 2048 is 433, so with zero entropy position 1 takes the word at index 433 while
  // position 0 takes the one at index 0.
  EXPECT_EQ(words[1], FingerprintWords()[2654435761u % 2048]);
}

TEST(MnemonicParts, SaltFollowsNfkdAndEveryField) {
  const auto& cases = DerivationVectors()["base_mnemonics"];
  const auto& c0 = cases[0];
  auto salt = deriveDerivationSalt(c0["secret"].get<std::string>(), "", 9, 0, kBaseContextLabel);
  ASSERT_TRUE(salt);
  EXPECT_EQ(HexEncode(*salt), c0["salt_hex"].get<std::string>());

  // Cases 2 and 5: the same passphrase, precomposed and with a combining accent.
  std::string p2 = cases[2]["passphrase"], p5 = cases[5]["passphrase"];
  // If both passphrases had the same bytes, equal salts would prove nothing about normalization.
  ASSERT_NE(p2, p5);
  std::string secret = cases[2]["secret"];
  // NFKD brings both spellings to the same bytes. Without it, one passphrase typed on two systems
  // could lead to two different identities.
  EXPECT_EQ(HexEncode(deriveDerivationSalt(secret, p2, 9, 0, kBaseContextLabel).value()),
            HexEncode(deriveDerivationSalt(secret, p5, 9, 0, kBaseContextLabel).value()));

  std::string base = HexEncode(*salt);
  std::string s0 = c0["secret"];
  // Each variant changes one argument of the baseline call: passphrase, 9 to 8, 0 to 1, or the
  // label. An argument left out of the salt would give the baseline again.
  for (auto other :
       {deriveDerivationSalt(s0, "x", 9, 0, kBaseContextLabel),
        deriveDerivationSalt(s0, "", 8, 0, kBaseContextLabel),
        deriveDerivationSalt(s0, "", 9, 1, kBaseContextLabel), deriveDerivationSalt(s0, "", 9, 0, "OTHER")}) {
    EXPECT_NE(HexEncode(other.value()), base);
  }
}

// Each base derivation costs 256 MiB and 8 Argon2id passes: one run per vector case, none repeated (ctest
// runs every test in a process of its own, so nothing is shared through a fixture here).
TEST(BaseMnemonicVectors, PartsReproduceSaltEntropyAndWords) {
  const auto& c0 = DerivationVectors()["base_mnemonics"][0];
  std::string secret = c0["secret"];
  auto salt = deriveDerivationSalt(secret, "", 9, 0, kBaseContextLabel).value();
  // The 9 and 0 must be the same here as in the salt call. Comparing the entropy before the words
  // shows whether a mismatch began in the expansion or in the word choice.
  auto entropy = expandEntropy(secret, "", salt, 9, 0);
  ASSERT_TRUE(entropy) << entropy.error().Message();
  EXPECT_EQ(HexEncode(*entropy), c0["entropy_hex"].get<std::string>());
  auto words = generateWordsFromEntropy(*entropy, 9);
  ASSERT_TRUE(words);
  EXPECT_EQ(JoinWords(*words), c0["mnemonic"].get<std::string>());
}

TEST(BaseMnemonicVectors, PublicEntryReproducesEveryOtherMnemonic) {
  const auto& cases = DerivationVectors()["base_mnemonics"];
  // The count is fixed because the salt test picks cases 2 and 5 by index.
  ASSERT_EQ(cases.size(), 6u);
  for (size_t i = 1; i < cases.size(); ++i) {  // case 0 is covered through the parts above
    std::string secret = cases[i]["secret"], passphrase = cases[i]["passphrase"];
    auto got = DeriveBaseIdentityMnemonic(secret, passphrase);
    ASSERT_TRUE(got) << secret << ": " << got.error().Message();
    EXPECT_EQ(*got, cases[i]["mnemonic"].get<std::string>()) << secret << " / " << passphrase;
    auto words = SplitWords(*got);
    EXPECT_EQ(words.size(), 9u);
    EXPECT_EQ(JoinWords(words), *got);  // single blanks, none at either end
    for (const auto& w : words) {
      EXPECT_NE(std::find(FingerprintWords().begin(), FingerprintWords().end(), w), FingerprintWords().end());
    }
  }
}

}  // namespace
}  // namespace nurv::identity
