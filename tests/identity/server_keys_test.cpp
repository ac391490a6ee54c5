/*
 * Checks what is derived from the mnemonic and the indexes for a server: its Ed25519 and Dilithium
 * keys, the pepper, the knock words with their proofs, and the session keys. Expected values come
 * from the shared vector record through the small helpers at the top. The derivations run first on
 * a word list and later on one locked text, which must lead to the same vectors. Between these,
 * tests cover changed inputs, seed length and the reader that hands out seed bytes.
 */
#include "identity/server_keys.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "crypto/hash.h"
#include "identity/knock_words.h"
#include "identity/orvi_identity.h"
#include "identity/session_keys.h"
#include "identity/words.h"
#include "vectors.h"

namespace nurv::identity {
namespace {

using testing::Derived;

// Returns a fresh list on every call, so a test may change its words freely.
std::vector<std::string> VectorWords() { return SplitWords(Derived()["mnemonic"].get<std::string>()); }
int64_t ServerIndex() { return Derived()["server_index"].get<int64_t>(); }
// Reads top-level string entries only; lists, numbers and nested records are fetched from
// Derived() directly.
std::string Want(const char* key) { return Derived()[key].get<std::string>(); }

TEST(ServerKeys, ReproduceVectors) {
  auto keys = deriveServerKeysFromMnemonic(VectorWords(), ServerIndex());
  ASSERT_TRUE(keys) << keys.error().Message();
  EXPECT_EQ(HexEncode(keys->Ed25519Public), Want("ed25519_public_hex"));
  EXPECT_EQ(HexEncode(keys->Ed25519Private), Want("ed25519_private_hex"));
  // The vectors hold only SHA-256 digests of the Dilithium keys, so the sizes are checked first: a
  // digest mismatch alone would not tell a wrong length from wrong content.
  ASSERT_EQ(keys->DilithiumPublic.size(), kDilithiumPublicKeySize);
  ASSERT_EQ(keys->DilithiumPrivate.size(), kDilithiumPrivateKeySize);
  EXPECT_EQ(HexEncode(crypto::Sha256(keys->DilithiumPublic)), Want("dilithium_public_sha256"));
  EXPECT_EQ(HexEncode(crypto::Sha256(keys->DilithiumPrivate)), Want("dilithium_private_sha256"));
  // Deriving the keys leaves these two fields empty; the pepper comes from deriveServerPepper, a
  // separate call.
  EXPECT_TRUE(keys->Fingerprint.empty());
  EXPECT_TRUE(keys->Pepper.empty());
}

TEST(ServerKeys, EveryInputChangesTheKeys) {
  auto words = VectorWords();
  auto base = deriveServerKeysFromMnemonic(words, ServerIndex()).value();
  // Each variant differs from the base in one thing: word order, the case of one letter, one
  // blank, or the index. Words given as a list are therefore not normalized before use.
  std::vector<std::string> swapped = words, recased = words, blank = words;
  std::swap(swapped[0], swapped[1]);
  recased[3][0] = static_cast<char>(std::toupper(recased[3][0]));
  blank[4] = " " + blank[4];  // an extra blank inside the joined text
  struct {
    std::vector<std::string> w;
    // The 1235 must differ from the vectors' server_index, or the last variant would equal the
    // base and the test would fail.
    int64_t index;
  } variants[] = {{swapped, ServerIndex()}, {recased, ServerIndex()}, {blank, ServerIndex()}, {words, 1235}};
  for (const auto& v : variants) {
    auto k = deriveServerKeysFromMnemonic(v.w, v.index).value();
    EXPECT_NE(k.Ed25519Public, base.Ed25519Public);
    EXPECT_NE(k.DilithiumPublic, base.DilithiumPublic);
  }
}

TEST(ServerKeys, DilithiumSeedAndReader) {
  // 31 bytes is one short of the minimum.
  auto short_seed = generateDilithiumFromSeed(Bytes(31, 1));
  ASSERT_FALSE(short_seed);
  EXPECT_EQ(short_seed.error().Message(), "seed too short: need at least 32 bytes");
  Bytes seed64(64, 7);
  auto a = generateDilithiumFromSeed(seed64).value();
  seed64[40] ^= 1;  // beyond the first 32 bytes: ignored
  auto b = generateDilithiumFromSeed(seed64).value();
  EXPECT_EQ(a.public_key, b.public_key);
  EXPECT_EQ(HexEncode(a.private_key), HexEncode(b.private_key));

  Bytes seed(32);
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i);
  // Of the 32 seed bytes 0..31, the first read takes 0..19 and the second gets only the 12 left,
  // 20..31, at the front of the buffer. A short read is thus no error; the end is reported by the
  // next read, as kEndOfStream and not as a count of zero.
  seedReader reader(seed);
  Bytes buf(20);
  EXPECT_EQ(reader.Read(buf).value(), 20u);
  EXPECT_EQ(buf[19], 19);
  EXPECT_EQ(reader.Read(buf).value(), 12u);
  EXPECT_EQ(buf[0], 20);
  auto end = reader.Read(buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(ErrorKind::kEndOfStream));
}

// The Argon2id derivations with 64 MiB: the pepper, the knock words and the session keys.
TEST(ServerKeys, PepperKnockWordsAndSessionKeysVectors) {
  auto words = VectorWords();
  // The pepper depends on the words and the server index but on no user index, so one value serves
  // every user of that server.
  auto pepper = deriveServerPepper(words, ServerIndex());
  ASSERT_TRUE(pepper) << pepper.error().Message();
  EXPECT_EQ(HexEncode(*pepper), Want("pepper_hex"));

  int64_t user = Derived()["user_index"].get<int64_t>();
  // The server index goes before the user index. Both are int64_t, so swapping them would still
  // compile and only the vectors would show it.
  auto knock = DeriveKnockWords(words, ServerIndex(), user);
  ASSERT_TRUE(knock) << knock.error().Message();
  EXPECT_EQ(*knock, Derived()["knock_words"].get<std::vector<std::string>>());
  // The proofs are computed from the pepper and the words just checked, so if only this line
  // fails, look at KnockProofs.
  EXPECT_EQ(KnockProofs(*pepper, *knock), Derived()["knock_proofs"].get<std::vector<std::string>>());

  auto session = DeriveSessionKeys(words, ServerIndex(), user);
  ASSERT_TRUE(session) << session.error().Message();
  EXPECT_EQ(HexEncode(session->client_to_server), Want("session_key_client_to_server_hex"));
  EXPECT_EQ(HexEncode(session->server_to_client), Want("session_key_server_to_client_hex"));
}

// The server holds the mnemonic once, as one text in locked memory: read from a text with stray blanks,
// it gives every vector the word lists give.
TEST(ServerKeys, LockedMnemonicTextGivesTheSameVectors) {
  std::string text = "  " + Derived()["mnemonic"].get<std::string>() + "\n";
  // Widens each gap between words from one blank to a tab and two blanks. The search resumes at p
  // + 3, just past the widened gap; resuming at p + 1 would find the inserted blank and never
  // finish. Starting at 3 skips the two leading blanks.
  for (size_t p = text.find(' ', 3); p != std::string::npos; p = text.find(' ', p + 3)) text.insert(p, "\t ");
  auto locked = LockMnemonic(text);
  ASSERT_TRUE(locked) << locked.error().Message();
  EXPECT_TRUE((*locked)->locked());
  // The view does not own its text, so locked has to outlive every use of m below.
  const std::string_view m = (*locked)->view();
  EXPECT_EQ(m, JoinWords(VectorWords()));

  auto id = DeriveIdentityFromMnemonic(m, ServerIndex());
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->UserIdentity, Derived()["server_identity"]["user_identity"].get<std::string>());
  // Cutting at the last blank drops the ninth word, so the text form must count words too.
  EXPECT_FALSE(DeriveIdentityFromMnemonic(m.substr(0, m.rfind(' ')), ServerIndex()));  // eight words

  // The same vectors as for the word list, though not all of them: the private keys, the knock
  // proofs and the server-to-client key are compared only in the tests above.
  auto keys = deriveServerKeysFromMnemonic(m, ServerIndex());
  ASSERT_TRUE(keys) << keys.error().Message();
  EXPECT_EQ(HexEncode(keys->Ed25519Public), Want("ed25519_public_hex"));
  EXPECT_EQ(HexEncode(crypto::Sha256(keys->DilithiumPublic)), Want("dilithium_public_sha256"));
  auto pepper = deriveServerPepper(m, ServerIndex());
  ASSERT_TRUE(pepper) << pepper.error().Message();
  EXPECT_EQ(HexEncode(*pepper), Want("pepper_hex"));
  int64_t user = Derived()["user_index"].get<int64_t>();
  auto knock = DeriveKnockWords(m, ServerIndex(), user);
  ASSERT_TRUE(knock) << knock.error().Message();
  EXPECT_EQ(*knock, Derived()["knock_words"].get<std::vector<std::string>>());
  auto session = DeriveSessionKeys(m, ServerIndex(), user);
  ASSERT_TRUE(session) << session.error().Message();
  EXPECT_EQ(HexEncode(session->client_to_server), Want("session_key_client_to_server_hex"));
}

}  // namespace
}  // namespace nurv::identity
