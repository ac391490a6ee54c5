/*
 * Checks that a ChaCha20-Poly1305 context keyed once behaves like the one-shot seal call over a
 * run of messages, and that failed opens leave it usable. One context is keyed to seal and another
 * to open, and both handle the same five messages under increasing nonces. A second test covers
 * the keystream generator.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/aead.h"
#include "crypto/random.h"

namespace nurv::crypto {
namespace {

Bytes Nonce(uint8_t n) {
  Bytes nonce(kAeadNonceSize, 0);
  // The other bytes stay zero, so messages in the loop differ in nonce by this one byte.
  nonce[4] = n;
  return nonce;
}

// A context keyed once must give, message after message, exactly what the one-shot calls give, and a
// forged message must not disturb the ones after it.
TEST(ChaCha20Poly1305Context, MatchesOneShotAcrossMessagesAndSurvivesForgeries) {
  const Bytes key(kAeadKeySize, 0x42);
  auto sealer = ChaCha20Poly1305Context::New(key, true);
  auto opener = ChaCha20Poly1305Context::New(key, false);
  ASSERT_TRUE(sealer && opener);
  struct Case {
    std::string plaintext;
    std::string aad;
  } cases[] = {{"", ""}, {"a", ""}, {std::string(1000, 'x'), "seq"}, {"", "only aad"}, {"tail", ""}};
  uint8_t n = 0;
  for (const auto& c : cases) {
    ++n;
    const auto pt = AsBytes(c.plaintext);
    const auto aad = AsBytes(c.aad);
    auto want = ChaCha20Poly1305Seal(key, Nonce(n), pt, aad);
    ASSERT_TRUE(want);
    Bytes got = {0xAA};  // Seal appends after what is there
    ASSERT_TRUE(sealer->Seal(Nonce(n), pt, got, aad));
    EXPECT_EQ(Bytes(got.begin() + 1, got.end()), *want) << n;

    Bytes forged = *want;
    // The tag sits at the end, so this flips a tag bit and leaves the ciphertext intact.
    forged.back() ^= 1;
    Bytes out = {1, 2, 3};
    EXPECT_FALSE(opener->Open(Nonce(n), forged, out, aad));
    // A failed open must also drop the three bytes the caller had in the buffer.
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(opener->Open(Nonce(n + 100), *want, out, aad)) << "wrong nonce";
    ASSERT_TRUE(opener->Open(Nonce(n), *want, out, aad)) << n;
    EXPECT_EQ(out, Bytes(pt.begin(), pt.end()));
  }
  Bytes short_out;
  EXPECT_FALSE(opener->Open(Nonce(1), Bytes(kAeadTagSize - 1, 0), short_out)) << "shorter than a tag";

  Bytes unused;
  // The direction is fixed by the bool given to New.
  EXPECT_FALSE(opener->Seal(Nonce(1), AsBytes("x"), unused)) << "an opener does not seal";
  sealer->Clear();
  EXPECT_FALSE(sealer->Valid());
  EXPECT_FALSE(sealer->Seal(Nonce(1), AsBytes("x"), unused));
  // A 16-byte key is refused at creation.
  EXPECT_FALSE(ChaCha20Poly1305Context::New(Bytes(16, 0), true));
}

TEST(Keystream, FreshPerStreamAndNeverRepeating) {
  Keystream a, b;
  Bytes a1(64), a2(64), b1(64);
  ASSERT_TRUE(a.Fill(a1));
  ASSERT_TRUE(a.Fill(a2));
  ASSERT_TRUE(b.Fill(b1));
  EXPECT_NE(a1, a2);
  EXPECT_NE(a1, b1);
  EXPECT_NE(a1, Bytes(64, 0));
  EXPECT_TRUE(a.Fill({}));
}

}  // namespace
}  // namespace nurv::crypto
