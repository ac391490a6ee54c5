#include <argon2.h>
#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "crypto/argon2.h"

namespace nurv::crypto {
namespace {

// Blocks are kept between derivations and handed out again by size; a block of the wrong size or one
// still holding the last derivation's state would change the output. Sizes are interleaved so a kept
// block of each size is reused at least once.
TEST(Argon2id, KeptMemoryGivesTheSameValuesAsFreshMemory) {
  const std::string password = "correct horse battery";
  const std::string salt = "walnut-lagoon-0001234";
  struct Case {
    uint32_t t, m, p;
  } cases[] = {{1, 64, 1}, {2, 256, 4}, {1, 64, 1}, {1, 256, 4}, {3, 128, 2}, {2, 256, 4}};
  for (const auto& c : cases) {
    uint8_t want[32];
    ASSERT_EQ(argon2id_hash_raw(c.t, c.m, c.p, password.data(), password.size(), salt.data(), salt.size(),
                                want, sizeof want),
              ARGON2_OK);
    auto got = Argon2id(AsBytes(password), AsBytes(salt), {c.t, c.m, c.p, 32});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Bytes(got->begin(), got->end()), Bytes(want, want + sizeof want)) << c.t << " " << c.m;
  }
  auto bad = Argon2id(AsBytes(password), AsBytes("short"), {1, 64, 1, 32});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "argon2id: Salt is too short");
}

}  // namespace
}  // namespace nurv::crypto
