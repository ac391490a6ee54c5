// Known-answer tests for the primitive wrappers, taken from the primitives' published test vectors.
#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "crypto/aead.h"
#include "crypto/argon2.h"
#include "crypto/ed25519.h"
#include "crypto/hash.h"
#include "crypto/hmac.h"
#include "crypto/nfkd.h"
#include "crypto/random.h"
#include "crypto/secure_bytes.h"

namespace nurv::crypto {
namespace {

// The result is unwrapped without a check, so pass only well-formed hex literals.
Bytes Hex(std::string_view h) { return HexDecode(h).value(); }
std::string Hx(std::span<const uint8_t> b) { return HexEncode(b); }

TEST(Hash, KnownAnswers) {
  auto abc = AsBytes("abc");
  EXPECT_EQ(Hx(Sha256(abc)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hx(Sha3_256(abc)), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  EXPECT_EQ(Hx(Sha3_512(abc)),
            "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e393"
            "4057340b4cf408d5a56592f8274eec53f0");
  // The second argument of the SHAKE calls is the output length in bytes, so 16 gives 32 hex
  // digits.
  EXPECT_EQ(Hx(Shake128({}, 16)), "7f9c2ba4e88f827d616045507605853e");
  EXPECT_EQ(Hx(Shake256({}, 16)), "46b9dd2b0ba88d13233b3feb743eeb24");
  // Parts are hashed as their concatenation, and the streaming form agrees.
  EXPECT_EQ(Sha3_512({AsBytes("a"), AsBytes(""), AsBytes("bc")}), Sha3_512(abc));
  // The input is split across two updates, so the hasher must carry its state from "ab" to "c" to
  // match the one-shot digest.
  Hasher h(HashAlgorithm::kSha256);
  h.Update(AsBytes("ab"));
  h.Update(AsBytes("c"));
  auto d = Sha256(abc);
  // Finish returns Bytes, so the one-shot digest is copied into the same type before comparing.
  EXPECT_EQ(h.Finish(), Bytes(d.begin(), d.end()));
  // A longer XOF output starts with the shorter one.
  EXPECT_EQ(Hx(Shake256(abc, 64)).substr(0, 32), Hx(Shake256(abc, 16)));
}

TEST(Hmac, Rfc4231AndHkdfRfc5869) {
  EXPECT_EQ(Hx(HmacSha256(AsBytes("Jefe"), AsBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A list of parts must give the MAC of their concatenation, wherever the split falls.
  EXPECT_EQ(HmacSha256(AsBytes("Jefe"), {AsBytes("what do ya "), AsBytes("want for nothing?")}),
            HmacSha256(AsBytes("Jefe"), AsBytes("what do ya want for nothing?")));
  // Catches both wrappers being wired to the same hash, since their outputs have equal length.
  EXPECT_NE(HmacSha3_256(AsBytes("Jefe"), AsBytes("x")), HmacSha256(AsBytes("Jefe"), AsBytes("x")));
  // HMAC-SHA3-256 with the NIST example key 00..1f and "Sample message for keylen<blocklen".
  EXPECT_EQ(Hx(HmacSha3_256(Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
                            AsBytes("Sample message for keylen<blocklen"))),
            "4fe8e202c4f058e8dddc23d8c34e467343e23555e24fc2f025d598f558f67205");

  Bytes ikm(22, 0x0b);
  // 42 bytes need two HMAC-SHA256 blocks: 32 bytes from the first and 10 from the second. This
  // covers both the chaining of blocks and the cut of the last one.
  auto okm = HkdfSha256(ikm, Hex("000102030405060708090a0b0c"), Hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(Hx(*okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  auto no_salt = HkdfSha256(ikm, {}, {}, 42);  // test case 3: no salt, no info
  ASSERT_TRUE(no_salt);
  EXPECT_EQ(Hx(*no_salt),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  auto empty_ikm = HkdfSha256({}, {}, {}, 32);  // RFC 5869 allows an empty input key
  ASSERT_TRUE(empty_ikm) << empty_ikm.error().Message();
  EXPECT_EQ(Hx(*empty_ikm), "eb70f01dede9afafa449eee1b1286504e1f62388b3f7dd4f956697b0e828fe18");
  // HKDF counts blocks in one byte starting at 1, so SHA-256 output ends at 255 * 32 = 8160 bytes.
  // Here 8161 must fail, and so must a request for zero bytes.
  EXPECT_FALSE(HkdfSha256(ikm, {}, {}, 0));
  EXPECT_FALSE(HkdfSha256(ikm, {}, {}, 255 * 32 + 1));
}

TEST(Aead, ChaCha20Poly1305Rfc8439) {
  Bytes key = Hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Bytes nonce = Hex("070000004041424344454647");
  Bytes aad = Hex("50515253c0c1c2c3c4c5c6c7");
  std::string pt =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  auto sealed = ChaCha20Poly1305Seal(key, nonce, AsBytes(pt), aad);
  ASSERT_TRUE(sealed);
  // The sealed form is the ciphertext followed by the 16-byte tag. The last literal below holds
  // the tag on its own.
  EXPECT_EQ(
      Hx(*sealed),
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a"
      "71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3f"
      "f4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
  auto opened = ChaCha20Poly1305Open(key, nonce, *sealed, aad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(AsText(*opened), pt);
}

TEST(Aead, Aes256GcmKnownAnswer) {
  Bytes key(32, 0), nonce(12, 0), pt(16, 0);
  auto sealed = Aes256GcmSeal(key, nonce, pt);
  ASSERT_TRUE(sealed);
  // 64 hex digits are 32 bytes: 16 of ciphertext and then 16 of tag.
  EXPECT_EQ(Hx(*sealed), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  auto empty = Aes256GcmSeal(key, nonce, {});
  ASSERT_TRUE(empty);
  // With no plaintext the output is the tag alone.
  EXPECT_EQ(Hx(*empty), "530f8afbc74536b9a963b4f1c4cb738b");
  auto opened = Aes256GcmOpen(key, nonce, *empty);
  // Success with an empty plaintext must stay distinct from failure, so the result is checked
  // before its content.
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST(Aead, OpenRejectsEveryTamperingAndBadSizes) {
  Bytes key(32, 7), nonce(12, 9), aad = {1, 2, 3};
  Bytes pt(100, 0x55);
  for (bool chacha : {true, false}) {
    // The wrappers of both ciphers share one signature, so the same checks and the same expected
    // error texts apply to either.
    auto seal = chacha ? ChaCha20Poly1305Seal : Aes256GcmSeal;
    auto open = chacha ? ChaCha20Poly1305Open : Aes256GcmOpen;
    Bytes sealed = seal(key, nonce, pt, aad).value();
    ASSERT_EQ(sealed.size(), pt.size() + kAeadTagSize);
    // With 100 bytes of plaintext these are the first and last ciphertext bytes (0 and 99) and the
    // first and last tag bytes (100 and 115).
    for (size_t pos : {size_t{0}, size_t{99}, size_t{100}, sealed.size() - 1}) {
      Bytes bad = sealed;
      bad[pos] ^= 1;
      auto r = open(key, nonce, bad, aad);
      ASSERT_FALSE(r) << pos;
      // The message is the same wherever the flipped bit lies, so the caller can't tell ciphertext
      // damage from tag damage.
      EXPECT_EQ(r.error().Message(), "message authentication failed");
      EXPECT_TRUE(r.error().Is(ErrorKind::kIntegrity));
    }
    EXPECT_FALSE(open(key, nonce, sealed, Bytes{1, 2}));  // other associated data
    Bytes other_nonce = nonce;
    other_nonce[0] ^= 1;
    EXPECT_FALSE(open(key, other_nonce, sealed, aad));
    EXPECT_FALSE(open(key, nonce, Bytes(15, 0), aad));  // shorter than a tag
    // Wrong sizes are reported with their own messages, apart from an authentication failure. The
    // key is one byte short here, and the nonce below has 8 bytes instead of 12.
    EXPECT_EQ(seal(Bytes(31, 0), nonce, pt, aad).error().Message(), "invalid key size");
    EXPECT_EQ(open(key, Bytes(8, 0), sealed, aad).error().Message(), "invalid nonce size");
    // The untouched message still opens, which shows that the refusals above came from the altered
    // inputs.
    EXPECT_EQ(open(key, nonce, sealed, aad).value(), pt);
  }
}

TEST(Ed25519, Rfc8032TestOne) {
  Bytes seed = Hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto pair = Ed25519FromSeed(seed);
  ASSERT_TRUE(pair);
  EXPECT_EQ(Hx(pair->public_key), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The private key is the 32-byte seed followed by the 32-byte public key, so signing needs no
  // separate public key argument.
  EXPECT_EQ(Hx(pair->private_key), Hx(seed) + Hx(pair->public_key));
  // The message in this vector is empty, so signing and verifying must both accept an empty span.
  auto sig = Ed25519Sign(pair->private_key, {});
  ASSERT_TRUE(sig);
  EXPECT_EQ(
      Hx(*sig),
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd"
      "25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(Ed25519Verify(pair->public_key, {}, *sig));
  (*sig)[0] ^= 1;
  // One flipped bit in the first byte of the signature is enough to make verification fail.
  EXPECT_FALSE(Ed25519Verify(pair->public_key, {}, *sig));
  EXPECT_FALSE(Ed25519FromSeed(Bytes(31, 0)));
}

TEST(Argon2id, ReferenceVector) {
  // Reference implementation's test: t=2, m=2^16 KiB, p=1, "password", "somesalt".
  auto out = Argon2id(AsBytes("password"), AsBytes("somesalt"), {2, 65536, 1, 32});
  ASSERT_TRUE(out);
  EXPECT_EQ(Hx(*out), "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7");
  // The error text joins the wrapper's own prefix with the message of the Argon2 library, so a
  // change to either shows up here.
  auto bad = Argon2id(AsBytes("password"), AsBytes("short"), {1, 64, 1, 32});  // salt under 8 bytes
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "argon2id: Salt is too short");
}

TEST(Nfkd, CompatibilityDecompositionAndInvalidBytes) {
  // The strings are std::string rather than C strings so that the case with an embedded NUL keeps
  // all three of its bytes. It is built with an explicit length for the same reason.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xef\xac\x81", "fi"},                 // U+FB01 ligature
      {"caf\xc3\xa9", "cafe\xcc\x81"},        // precomposed e-acute splits
      {"\xe2\x91\xa0", "1"},                  // circled digit one
      {"\xef\xbc\xa1", "A"},                  // full-width A
      {"a\xffz\xc3\xa9", "a\xffze\xcc\x81"},  // an invalid byte passes through
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = NormalizeNfkd(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(SecureBytes, KeepsContentAcrossGrowthAndComparesInConstantTime) {
  SecureBytes s(AsBytes("abc"));
  s.append(AsBytes("defgh"));
  s.resize(10);
  // Growing from 8 to 10 bytes must fill the new ones with zeros. The explicit length keeps both
  // NULs in the expected string.
  EXPECT_EQ(std::string(s.view()), std::string("abcdefgh\0\0", 10));
  s.resize(2);
  EXPECT_EQ(s.view(), "ab");
  // The copy is taken before the move, so the two can be compared once the source has given up its
  // content.
  SecureBytes copy = s;
  SecureBytes moved = std::move(s);
  // The source of a move must be left empty, so the secret isn't reachable through two objects.
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(ConstantTimeEqual(copy, moved));
  // First equal length with a different last byte, then a different length with a common prefix.
  // Both must compare unequal.
  EXPECT_FALSE(ConstantTimeEqual(copy, AsBytes("ac")));
  EXPECT_FALSE(ConstantTimeEqual(copy, AsBytes("abc")));
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
  moved.clear();
  EXPECT_EQ(moved.size(), 0u);
}

TEST(SecureBytes, WipingAStringClearsWhatItsShorterLengthNoLongerCovers) {
  std::string secret(64, 's');
  secret.resize(4);  // the 60 bytes past the end stay in the buffer
  // Pointer and capacity are noted before the wipe, to show afterwards that the string still uses
  // the same buffer.
  const char* buffer = secret.data();
  const size_t capacity = secret.capacity();
  crypto::Wipe(secret);
  // Wiping keeps the length: four characters remain, now all NUL.
  EXPECT_EQ(secret, std::string(4, '\0'));
  EXPECT_EQ(secret.data(), buffer) << "no new buffer, so the old one is the one wiped";
  // Read through the same buffer: the old bytes past the length must be gone too.
  for (size_t i = 0; i < capacity; ++i) ASSERT_EQ(buffer[i], '\0') << "byte " << i;
}

TEST(Random, FillsAndDiffers) {
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  // Two independent 32-byte draws coincide with probability 2^-256, so equality here means the
  // generator is broken.
  EXPECT_NE(*a, *b);
  // A request for zero bytes succeeds with an empty result rather than failing.
  EXPECT_TRUE(RandomBytes(0).value().empty());
}

}  // namespace
}  // namespace nurv::crypto
