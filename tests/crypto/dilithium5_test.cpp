/*
 * Tests Dilithium5 key generation, signing and verification, partly against stored vectors and
 * partly through properties that hold for keys made on the spot. Keys come from 32-byte seeds, so
 * a failing key can be made again from its seed. The vector tests compare output with
 * FirstDifference, whose result is the offset where it goes wrong, and with SHA-256 digests. The
 * other tests sign with a generated private key, verify with its public key, then alter the
 * signature, message, key or a length and expect a refusal.
 */
#include "crypto/dilithium5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "testutil/vectors.h"

namespace nurv::crypto {
namespace {

std::string Sha256Hex(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> digest{};
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
  return HexEncode(digest);
}

// Reports bad hex with EXPECT because gtest's ASSERT macros cannot be used in a function that
// returns a value; the caller then goes on with an all-zero seed. The copy runs only for exactly
// 32 decoded bytes, which keeps it inside the array.
std::array<uint8_t, 32> SeedFromHex(const std::string& hex) {
  auto bytes = HexDecode(hex);
  EXPECT_TRUE(bytes.has_value());
  std::array<uint8_t, 32> seed{};
  if (bytes && bytes->size() == seed.size()) std::copy(bytes->begin(), bytes->end(), seed.begin());
  return seed;
}

// Index of the first differing byte, so that a packing fault points at the field it lies in.
size_t FirstDifference(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // When one span is a prefix of the other, the result is the shorter length: {1, 2} against {1,
  // 2, 3} gives 2. A result equal to expected.size() thus means that every expected byte matched,
  // but it says nothing of extra bytes after them, so callers check the length as well.
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

TEST(Dilithium5, ReproducesVectors) {
  const auto doc = testutil::LoadVectors("dilithium5.json");
  ASSERT_TRUE(doc.is_object());
  const auto& vectors = doc.at("vectors");
  // With an empty list the loop below would not run and the test would pass without checking
  // anything.
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    const std::string seed_hex = v.at("seed").get<std::string>();
    SCOPED_TRACE("seed " + seed_hex);
    const Dilithium5KeyPair pair = GenerateDilithium5(SeedFromHex(seed_hex));
    ASSERT_EQ(pair.public_key.size(), v.at("public_len").get<size_t>());
    ASSERT_EQ(pair.private_key.size(), v.at("private_len").get<size_t>());
    // The full keys are optional in a vector; where present, they locate a fault that the digests
    // below can only detect.
    if (v.contains("public_hex")) {
      const auto expected = HexDecode(v.at("public_hex").get<std::string>());
      ASSERT_TRUE(expected.has_value());
      EXPECT_EQ(FirstDifference(pair.public_key, *expected), expected->size()) << "public key differs";
    }
    if (v.contains("private_hex")) {
      const auto expected = HexDecode(v.at("private_hex").get<std::string>());
      ASSERT_TRUE(expected.has_value());
      EXPECT_EQ(FirstDifference(pair.private_key, *expected), expected->size()) << "private key differs";
    }
    EXPECT_EQ(Sha256Hex(pair.public_key), v.at("public_sha256").get<std::string>());
    EXPECT_EQ(Sha256Hex(pair.private_key), v.at("private_sha256").get<std::string>());
  }
}

TEST(Dilithium5, DeterministicAndSeedDependent) {
  std::array<uint8_t, 32> seed{};
  // Gives 0xa5, 0xa4, 0xa7 and so on, all 32 bytes different, so a mix-up of seed bytes would not
  // go unseen as it could with a constant fill.
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(0xa5 ^ i);
  const Dilithium5KeyPair first = GenerateDilithium5(seed);
  const Dilithium5KeyPair second = GenerateDilithium5(seed);
  EXPECT_EQ(first.public_key, second.public_key);
  EXPECT_EQ(first.private_key, second.private_key);
  EXPECT_EQ(first.public_key.size(), kDilithium5PublicKeyBytes);
  EXPECT_EQ(first.private_key.size(), kDilithium5PrivateKeyBytes);

  // One bit in the last byte is enough to show that the seed is used to its end.
  seed[31] ^= 1;
  const Dilithium5KeyPair other = GenerateDilithium5(seed);
  EXPECT_NE(other.public_key, first.public_key);
  EXPECT_NE(other.private_key, first.private_key);
}

TEST(Dilithium5, KeyPairReleasesPrivateKey) {
  const std::array<uint8_t, 32> seed{};
  Dilithium5KeyPair pair = GenerateDilithium5(seed);
  Dilithium5KeyPair moved = std::move(pair);
  EXPECT_EQ(moved.private_key.size(), kDilithium5PrivateKeyBytes);
  // Declared first and assigned afterwards, so that copy assignment is exercised rather than the
  // copy constructor.
  Dilithium5KeyPair copy;
  copy = moved;
  EXPECT_EQ(copy.private_key, moved.private_key);
  // Wiping empties the private key of this copy and must leave its public key usable.
  copy.WipePrivate();
  EXPECT_TRUE(copy.private_key.empty());
  EXPECT_EQ(copy.public_key, moved.public_key);
}


using testutil::LoadVectors;

std::vector<uint8_t> Hex(const nlohmann::json& value) {
  return testutil::HexBytes(value);
}

TEST(Dilithium5Sign, ReproducesSignatures) {
  const auto doc = LoadVectors("dilithium5_sign.json");
  ASSERT_FALSE(doc.at("sign").empty());
  for (const auto& v : doc.at("sign")) {
    const std::vector<uint8_t> message = Hex(v.at("message"));
    SCOPED_TRACE("seed " + v.at("seed").get<std::string>() + ", message of " + std::to_string(message.size()) +
                 " bytes");
    const Dilithium5KeyPair pair = GenerateDilithium5(SeedFromHex(v.at("seed").get<std::string>()));
    // Checked before signing and fatal, so that a fault in key generation is not reported as a
    // wrong signature.
    ASSERT_EQ(Sha256Hex(pair.public_key), v.at("public_sha256").get<std::string>());
    const std::vector<uint8_t> expected = Hex(v.at("signature"));
    // Checks the vector itself: a truncated signature in the file would otherwise look like a
    // signing fault.
    ASSERT_EQ(expected.size(), v.at("signature_len").get<size_t>());
    const std::vector<uint8_t> signature = SignDilithium5(pair.private_key, message);
    ASSERT_EQ(signature.size(), kDilithium5SignatureBytes);
    // c-tilde is bytes 0-31, z up to 4511, the hints after.
    EXPECT_EQ(FirstDifference(signature, expected), expected.size()) << "signature differs";
    EXPECT_TRUE(VerifyDilithium5(pair.public_key, message, signature));
  }
}

// Many keys and messages reach the rarer paths (several rejected attempts, many hints); each signature
// must verify, and a single flipped bit anywhere in it must be refused.
TEST(Dilithium5Sign, RoundTripsOverManyKeysAndMessages) {
  for (uint8_t k = 0; k < 12; ++k) {
    std::array<uint8_t, 32> seed{};
    // The cast wraps modulo 256: k = 11, i = 31 gives 341 + 217 = 558, stored as 46. The first
    // byte, k * 31, already differs between the 12 keys.
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(k * 31 + i * 7);
    const Dilithium5KeyPair pair = GenerateDilithium5(seed);
    for (uint8_t m = 0; m < 4; ++m) {
      // Lengths are 0, 50, 100 and 150 bytes, so the empty message is signed under each key too.
      const std::vector<uint8_t> message(static_cast<size_t>(m) * 50, static_cast<uint8_t>(k ^ m));
      SCOPED_TRACE("key " + std::to_string(k) + ", message " + std::to_string(m));
      const std::vector<uint8_t> signature = SignDilithium5(pair.private_key, message);
      ASSERT_TRUE(VerifyDilithium5(pair.public_key, message, signature));
      std::vector<uint8_t> damaged = signature;
      // Spreads the flipped bit over the signature in a repeatable way; the modulo keeps it in
      // range. For k = 2, m = 1 it is 1954 + 4099 = 6053, which is bit 5 of byte 756.
      const size_t bit = (size_t{k} * 977 + size_t{m} * 4099) % (8 * damaged.size());
      damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      EXPECT_FALSE(VerifyDilithium5(pair.public_key, message, damaged)) << "bit " << bit;
    }
  }
}

TEST(Dilithium5Verify, AcceptsOnlyTheSignedMessage) {
  const auto doc = LoadVectors("dilithium5_sign.json");
  ASSERT_FALSE(doc.at("verify").empty());
  for (const auto& v : doc.at("verify")) {
    SCOPED_TRACE(v.at("what").get<std::string>());
    // The vectors carry their own verdict, so refusals are checked here as well as acceptances.
    EXPECT_EQ(VerifyDilithium5(Hex(v.at("public")), Hex(v.at("message")), Hex(v.at("signature"))),
              v.at("valid").get<bool>());
  }
}

// A good signature of our own, damaged at the start (c-tilde), in the middle (z) and at the end (the
// hints and their counts), or checked under another key or message.
TEST(Dilithium5Verify, RefusesDamage) {
  std::array<uint8_t, 32> seed{};
  seed.fill(0x3c);
  const Dilithium5KeyPair pair = GenerateDilithium5(seed);
  const std::vector<uint8_t> message = {'N', 'U', 'R', 'V', 0, 1, 2};
  const std::vector<uint8_t> signature = SignDilithium5(pair.private_key, message);
  ASSERT_TRUE(VerifyDilithium5(pair.public_key, message, signature));
  EXPECT_EQ(SignDilithium5(pair.private_key, message), signature) << "signing is deterministic";

  // The signature ends with one count byte for each of the 8 hint polynomials; the hint positions
  // lie before them.
  const size_t hint_counts = kDilithium5SignatureBytes - 8;
  // The offsets sit on both sides of each field border: 31 and 32 for c-tilde and z, 4511 and 4512
  // for z and the hints, hint_counts - 1 and hint_counts for the positions and their counts. The
  // last count is at most 75 in Dilithium5, so flipping all its bits gives at least 180, beyond
  // the limit.
  const struct {
    size_t offset;
    uint8_t flip;
  } flips[] = {{0, 0x01}, {31, 0x80}, {32, 0x01}, {2000, 0x10}, {4511, 0x08}, {4512, 0x01},
               {hint_counts - 1, 0x01}, {hint_counts, 0x01}, {kDilithium5SignatureBytes - 1, 0x01},
               {kDilithium5SignatureBytes - 1, 0xff}};
  for (const auto& f : flips) {
    SCOPED_TRACE("byte " + std::to_string(f.offset) + " ^ " + std::to_string(f.flip));
    std::vector<uint8_t> damaged = signature;
    damaged[f.offset] ^= f.flip;
    EXPECT_FALSE(VerifyDilithium5(pair.public_key, message, damaged));
  }

  std::vector<uint8_t> other_message = message;
  // A zero byte is added because a verifier that padded the message or ignored its length could
  // miss it.
  other_message.push_back(0);
  EXPECT_FALSE(VerifyDilithium5(pair.public_key, other_message, signature));
  // Reuses the seed for a different key; pair and signature were made from the old value and stay
  // unchanged.
  seed[0] ^= 1;
  EXPECT_FALSE(VerifyDilithium5(GenerateDilithium5(seed).public_key, message, signature));
}

TEST(Dilithium5, WrongLengths) {
  const std::array<uint8_t, 32> seed{};
  const Dilithium5KeyPair pair = GenerateDilithium5(seed);
  const std::vector<uint8_t> message = {1, 2, 3};
  const std::vector<uint8_t> signature = SignDilithium5(pair.private_key, message);
  ASSERT_EQ(signature.size(), kDilithium5SignatureBytes);

  // A span can be shortened without a copy, but the longer inputs need vectors of their own. The
  // spans view pair and signature, which must not change while they are in use.
  const std::span<const uint8_t> sk(pair.private_key);
  // An empty result is how SignDilithium5 refuses a key of the wrong length.
  EXPECT_TRUE(SignDilithium5(sk.first(sk.size() - 1), message).empty());
  std::vector<uint8_t> longer_sk(pair.private_key);
  longer_sk.push_back(0);
  EXPECT_TRUE(SignDilithium5(longer_sk, message).empty());
  EXPECT_TRUE(SignDilithium5({}, message).empty());

  const std::span<const uint8_t> pk(pair.public_key), sig(signature);
  std::vector<uint8_t> longer_pk(pair.public_key), longer_sig(signature);
  longer_pk.push_back(0);
  longer_sig.push_back(0);
  // Only one argument has a wrong length in each of these four calls, so the refusal can be put
  // down to that argument.
  EXPECT_FALSE(VerifyDilithium5(pk.first(pk.size() - 1), message, signature));
  EXPECT_FALSE(VerifyDilithium5(longer_pk, message, signature));
  EXPECT_FALSE(VerifyDilithium5(pk, message, sig.first(sig.size() - 1)));
  EXPECT_FALSE(VerifyDilithium5(pk, message, longer_sig));
  EXPECT_FALSE(VerifyDilithium5({}, message, {}));
}

}  // namespace
}  // namespace nurv::crypto
