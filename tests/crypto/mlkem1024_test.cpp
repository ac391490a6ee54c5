/*
 * Tests ML-KEM-1024 key generation, encapsulation and decapsulation, with fixed seeds against
 * stored vectors and with random keys against themselves. Each round trip goes from a key pair
 * through a ciphertext to a shared secret that both sides must agree on. Two kinds of failure are
 * kept apart: input of a wrong length or form gives an error, while an altered ciphertext of the
 * right length gives a different secret and no error.
 */
#include "crypto/mlkem1024.h"

#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string>

#include "base/encoding.h"
#include "crypto/hash.h"
#include "testutil/vectors.h"

namespace nurv::crypto {
namespace {

std::string Sha3Hex(std::span<const uint8_t> data) { return HexEncode(Sha3_256(data)); }

using testutil::HexBytes;
constexpr auto Seed = testutil::HexArray<32>;  // a 32-byte seed in hex

json::Doc LoadCases() { return testutil::LoadVectors("mlkem1024.json").at("cases"); }

TEST(MlKem1024, ReproducesVectors) {
  const auto cases = LoadCases();
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE("d " + c.at("d").get<std::string>());
    // d and z determine the key pair and m below determines the encapsulation, so nothing is
    // random and each output can be compared exactly.
    const MlKem1024KeyPair pair = MlKem1024KeyGen(Seed(c.at("d")), Seed(c.at("z")));
    ASSERT_EQ(pair.encapsulation_key.size(), kMlKem1024EncapsulationKeyBytes);
    ASSERT_EQ(pair.decapsulation_key.size(), kMlKem1024DecapsulationKeyBytes);
    if (c.contains("ek")) {
      EXPECT_EQ(HexEncode(pair.encapsulation_key), c.at("ek").get<std::string>());
    }
    EXPECT_EQ(Sha3Hex(pair.encapsulation_key), c.at("ek_sha3_256").get<std::string>());
    EXPECT_EQ(Sha3Hex(pair.decapsulation_key), c.at("dk_sha3_256").get<std::string>());

    auto enc = MlKem1024Encaps(pair.encapsulation_key, Seed(c.at("m")));
    ASSERT_TRUE(enc.has_value()) << enc.error().Message();
    ASSERT_EQ(enc->ciphertext.size(), kMlKem1024CiphertextBytes);
    if (c.contains("ct")) {
      EXPECT_EQ(HexEncode(enc->ciphertext), c.at("ct").get<std::string>());
    }
    EXPECT_EQ(Sha3Hex(enc->ciphertext), c.at("ct_sha3_256").get<std::string>());
    EXPECT_EQ(HexEncode(enc->shared_secret), c.at("shared_secret").get<std::string>());

    auto dec = MlKem1024Decaps(pair.decapsulation_key, enc->ciphertext);
    ASSERT_TRUE(dec.has_value()) << dec.error().Message();
    EXPECT_EQ(HexEncode(*dec), c.at("shared_secret").get<std::string>());

    // Decapsulation of an altered ciphertext still succeeds, but returns a secret derived from z
    // and that ciphertext. The value is therefore predictable and is compared with the vector, not
    // merely required to differ.
    Bytes altered = enc->ciphertext;
    altered[c.at("flipped_byte").get<size_t>()] ^= 1;
    auto rejected = MlKem1024Decaps(pair.decapsulation_key, altered);
    ASSERT_TRUE(rejected.has_value()) << rejected.error().Message();
    EXPECT_EQ(HexEncode(*rejected), c.at("rejected_shared_secret").get<std::string>());
  }
}

// Random keys agree with themselves, and an alteration anywhere in the ciphertext (also in its last,
// compressed-v part) is rejected rather than decrypted to a nearby secret.
TEST(MlKem1024, RandomKeysAgreeAndRejectAlterationsAnywhere) {
  auto pair = MlKem1024GenerateKeyPair();
  ASSERT_TRUE(pair.has_value());
  auto enc = MlKem1024Encaps(pair->encapsulation_key);
  ASSERT_TRUE(enc.has_value());
  auto dec = MlKem1024Decaps(pair->decapsulation_key, enc->ciphertext);
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(HexEncode(*dec), HexEncode(enc->shared_secret));
  // The first 1408 bytes hold the compressed u (4 polynomials of 11 bits per coefficient) and the
  // last 160 the compressed v, so 1407 and 1408 lie on either side of the border.
  for (const size_t at :
       {size_t{0}, size_t{700}, size_t{1407}, size_t{1408}, kMlKem1024CiphertextBytes - 1}) {
    Bytes altered = enc->ciphertext;
    altered[at] ^= 0x80;
    auto other = MlKem1024Decaps(pair->decapsulation_key, altered);
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(HexEncode(*other), HexEncode(enc->shared_secret)) << "byte " << at;
  }
  auto second = MlKem1024GenerateKeyPair();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->encapsulation_key, pair->encapsulation_key);
}

// Sets coefficient `index` (12 bits) of an encoded key to `value`.
void SetCoefficient(Bytes& ek, size_t index, uint16_t value) {
  // Two coefficients share three bytes: index 1023 starts at 511 * 3 = 1533 and ends at byte 1535,
  // the last before rho. The index must be below 1024 and the value below 4096.
  uint8_t* p = ek.data() + index / 2 * 3;
  // The middle byte is shared, so each branch keeps the neighbour's four bits. For 3329 = 0xd01,
  // an even index stores 0x01 and then 0xd in the low half of p[1]; an odd one stores 1 in the
  // high half of p[1] and 0xd0 in p[2].
  if (index % 2 == 0) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>((p[1] & 0xf0) | (value >> 8));
  } else {
    p[1] = static_cast<uint8_t>((p[1] & 0x0f) | ((value & 0x0f) << 4));
    p[2] = static_cast<uint8_t>(value >> 4);
  }
}

TEST(MlKem1024, EncapsulationKeyModulusCheck) {
  const auto cases = LoadCases();
  const Bytes good = MlKem1024KeyGen(Seed(cases[0].at("d")), Seed(cases[0].at("z"))).encapsulation_key;
  ASSERT_TRUE(MlKem1024EncapsulationKeyValid(good));
  const std::array<uint8_t, 32> m{};
  struct Case {
    size_t index;
    uint16_t value;
    bool valid;
  };
  // Coefficients are reduced modulo 3329, so 3328 is the largest valid value, while 12 bits can
  // hold up to 4095. Both the even and odd packings are tried, as are the first and last
  // coefficients.
  for (const Case& c : {Case{0, 3328, true}, Case{0, 3329, false}, Case{1, 4095, false},
                        Case{1023, 3329, false}, Case{1023, 3328, true}, Case{512, 0, true}}) {
    Bytes ek = good;
    SetCoefficient(ek, c.index, c.value);
    SCOPED_TRACE("coefficient " + std::to_string(c.index) + " = " + std::to_string(c.value));
    EXPECT_EQ(MlKem1024EncapsulationKeyValid(ek), c.valid);
    // Encapsulation must reach the same verdict by itself, without the caller asking for the
    // validity check first. The value of m does not matter, since only success is looked at.
    EXPECT_EQ(MlKem1024Encaps(ek, m).has_value(), c.valid);
  }
  // The 32 bytes of rho after the coefficients are not checked: any value is a valid seed.
  Bytes rho_changed = good;
  rho_changed.back() = 0xff;
  EXPECT_TRUE(MlKem1024EncapsulationKeyValid(rho_changed));
  for (const size_t size :
       {size_t{0}, kMlKem1024EncapsulationKeyBytes - 1, kMlKem1024EncapsulationKeyBytes + 1}) {
    // Zero is a valid coefficient, so only the length can be the reason for refusing these keys.
    EXPECT_FALSE(MlKem1024EncapsulationKeyValid(Bytes(size, 0))) << size;
  }
}

TEST(MlKem1024, DecapsulationRefusesWrongLengthsAndDamagedKeys) {
  auto pair = MlKem1024GenerateKeyPair();
  ASSERT_TRUE(pair.has_value());
  auto enc = MlKem1024Encaps(pair->encapsulation_key);
  ASSERT_TRUE(enc.has_value());
  // A plain copy of the key, which can be shortened and damaged below while the pair stays as
  // generated.
  const Bytes dk(pair->decapsulation_key.begin(), pair->decapsulation_key.end());

  Bytes short_ct = enc->ciphertext;
  short_ct.pop_back();
  EXPECT_FALSE(MlKem1024Decaps(dk, short_ct).has_value());
  EXPECT_FALSE(MlKem1024Decaps(Bytes(dk.begin(), dk.end() - 1), enc->ciphertext).has_value());
  // The copy of ek inside dk no longer matches the stored hash.
  Bytes damaged = dk;
  // The key ends with the 32-byte hash of ek and the 32-byte z, so this offset, 3168 - 64 - 100 =
  // 3004, is 100 bytes before the end of the embedded ek, which spans bytes 1536 to 3103.
  damaged[kMlKem1024DecapsulationKeyBytes - 64 - 100] ^= 1;
  EXPECT_FALSE(MlKem1024Decaps(damaged, enc->ciphertext).has_value());
}

}  // namespace
}  // namespace nurv::crypto
