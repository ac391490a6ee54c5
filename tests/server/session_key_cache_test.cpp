#include "server/session_key_cache.h"

#include <gtest/gtest.h>

namespace nurv::server {
namespace {

TEST(SessionKeyCache, OneClaimPerIndexUntilADerivationFails) {
  SessionKeyCache cache;
  int runs = 0;
  auto ok = [&]() -> Result<crypto::SecureBytes> {
    ++runs;
    return crypto::SecureBytes(std::string(64, 7));
  };
  auto failing = [&]() -> Result<crypto::SecureBytes> {
    ++runs;
    return Fail("no mnemonic");
  };
  // The knock claims, then derives; every later claim of that index is refused.
  EXPECT_TRUE(cache.Claim(1));
  EXPECT_FALSE(cache.Claim(1));
  bool derived = false;
  ASSERT_TRUE(cache.Get(1, ok, &derived));
  EXPECT_TRUE(derived);
  EXPECT_FALSE(cache.Claim(1));
  ASSERT_TRUE(cache.Get(1, ok, &derived));
  EXPECT_FALSE(derived);
  EXPECT_EQ(runs, 1);

  // A connection that derived without a knock's claim counts as a claim too.
  ASSERT_TRUE(cache.Get(2, ok));
  EXPECT_FALSE(cache.Claim(2));

  // A failed derivation gives the claim back.
  EXPECT_TRUE(cache.Claim(3));
  EXPECT_FALSE(cache.Get(3, failing));
  EXPECT_TRUE(cache.Claim(3));

  cache.Clear();
  EXPECT_FALSE(cache.Claim(4));
  EXPECT_FALSE(cache.Get(4, ok));
}

}  // namespace
}  // namespace nurv::server
