/*
 * Checks Dilithium5 key generation from a 32-byte seed against a JSON file of vectors, and how key
 * pairs behave when moved, copied and wiped. Each vector's seed is decoded and turned into a key
 * pair, whose lengths are checked before its bytes and SHA-256 digests. The digests are computed
 * with OpenSSL directly.
 */
#include "crypto/dilithium5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/encoding.h"

namespace nurv::crypto {
namespace {

std::string Sha256Hex(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> digest{};
  unsigned int length = 0;
  // EXPECT is used because ASSERT can't return from a function with a result.
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
  return HexEncode(digest);
}

std::array<uint8_t, 32> SeedFromHex(const std::string& hex) {
  auto bytes = HexDecode(hex);
  EXPECT_TRUE(bytes.has_value());
  std::array<uint8_t, 32> seed{};
  // Bytes are copied only at exactly 32. Any other length leaves the seed at zeros.
  if (bytes && bytes->size() == seed.size()) std::copy(bytes->begin(), bytes->end(), seed.begin());
  return seed;
}

// Index of the first differing byte, so that a packing fault points at the field it lies in.
size_t FirstDifference(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  // If one input is a prefix of the other, this is the shorter length.
  return i;
}

TEST(Dilithium5, ReproducesVectors) {
  std::ifstream in(std::string(NURV_TEST_DATA) + "/vectors/dilithium5.json");
  ASSERT_TRUE(in.good());
  const auto doc = nlohmann::json::parse(in);
  const auto& vectors = doc.at("vectors");
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    const std::string seed_hex = v.at("seed").get<std::string>();
    SCOPED_TRACE("seed " + seed_hex);
    const Dilithium5KeyPair pair = GenerateDilithium5(SeedFromHex(seed_hex));
    ASSERT_EQ(pair.public_key.size(), v.at("public_len").get<size_t>());
    ASSERT_EQ(pair.private_key.size(), v.at("private_len").get<size_t>());
    // Full keys are optional in a vector, while lengths and digests are required, as at() throws
    // on a missing name.
    if (v.contains("public_hex")) {
      const auto expected = HexDecode(v.at("public_hex").get<std::string>());
      ASSERT_TRUE(expected.has_value());
      // A full match returns the expected size. A difference at byte 10 returns 10, which the
      // failure output then shows.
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
  // Gives each seed byte a different value: 0xa5, 0xa4, 0xa7 and so on.
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(0xa5 ^ i);
  const Dilithium5KeyPair first = GenerateDilithium5(seed);
  const Dilithium5KeyPair second = GenerateDilithium5(seed);
  EXPECT_EQ(first.public_key, second.public_key);
  EXPECT_EQ(first.private_key, second.private_key);
  EXPECT_EQ(first.public_key.size(), kDilithium5PublicKeyBytes);
  EXPECT_EQ(first.private_key.size(), kDilithium5PrivateKeyBytes);

  // One bit of the last seed byte must change both keys.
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
  Dilithium5KeyPair copy;
  copy = moved;
  EXPECT_EQ(copy.private_key, moved.private_key);
  copy.WipePrivate();
  EXPECT_TRUE(copy.private_key.empty());
  // WipePrivate empties the private key and must leave the public key as it was.
  EXPECT_EQ(copy.public_key, moved.public_key);
}

}  // namespace
}  // namespace nurv::crypto
