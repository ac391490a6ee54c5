/*
 * Tests splitting a secret into shares and joining them again, from the byte arithmetic up to
 * finding damaged shares. A share holds one byte for each byte of the secret and then its
 * x-coordinate as the last byte; many checks below rely on that layout. Stored vectors tie the
 * format to fixed data, while fresh splits check the properties that must hold whatever random
 * values were drawn.
 */
#include "persist/shamir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/encoding.h"
#include "base/file.h"
#include "testutil/vectors.h"

namespace nurv::persist::shamir {
namespace {

TEST(GaloisField, MatchesTheAesField) {
  // The multiplication examples of FIPS-197 section 4.2.
  EXPECT_EQ(Mul(0x57, 0x83), 0xC1);
  EXPECT_EQ(Mul(0x57, 0x13), 0xFE);
  // Doubling 0x57 stays within a byte, while doubling 0xAE gives 0x15C, which is reduced with
  // 0x11B to 0x47. The two lines cover both paths.
  EXPECT_EQ(Mul(0x57, 0x02), 0xAE);
  EXPECT_EQ(Mul(0xAE, 0x02), 0x47);
  EXPECT_EQ(Inverse(0x53), 0xCA);  // from the S-box construction
  // Starts at 1 because zero has no inverse.
  for (int a = 1; a < 256; ++a) {
    ASSERT_EQ(Mul(static_cast<uint8_t>(a), Inverse(static_cast<uint8_t>(a))), 1) << a;
    ASSERT_EQ(Div(Mul(static_cast<uint8_t>(a), 0x35), 0x35), a) << a;
  }
}

struct Vector {
  std::string secret;
  int threshold;
  std::vector<Bytes> shares;
};

Vector loadVector() {
  auto doc = testutil::LoadVectors("shares.json");
  Vector v{doc["secret"].get<std::string>(), doc["threshold"].get<int>(), {}};
  for (const auto& s : doc["shares_base64"]) v.shares.push_back(Base64Decode(s.get<std::string>()).value());
  return v;
}

// Calls f with every subset of `size` indices out of n.
template <typename F>
void forEachSubset(size_t n, size_t size, F f) {
  // Starts with the chosen places in front, the highest arrangement, so stepping down with
  // prev_permutation visits each subset once. For n = 3 and size = 2 the order is {0,1}, {0,2},
  // {1,2}.
  std::vector<bool> pick(n, false);
  std::fill(pick.begin(), pick.begin() + static_cast<long>(size), true);
  do {
    std::vector<size_t> idx;
    for (size_t i = 0; i < n; ++i)
      if (pick[i]) idx.push_back(i);
    f(idx);
  } while (std::prev_permutation(pick.begin(), pick.end()));
}

TEST(Shamir, ConformanceVectorAnyFiveRebuildFourDoNot) {
  Vector v = loadVector();
  ASSERT_EQ(v.shares.size(), 9u);
  ASSERT_EQ(v.threshold, 5);
  for (const auto& s : v.shares) ASSERT_EQ(s.size(), v.secret.size() + 1);

  auto all = Combine(v.shares);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(AsText(*all), v.secret);

  int subsets = 0;
  forEachSubset(9, 5, [&](const std::vector<size_t>& idx) {
    std::vector<Bytes> parts;
    for (size_t i : idx) parts.push_back(v.shares[i]);
    auto r = Combine(parts);
    // Leaves only the lambda, not the test; a subset that fails here is also missing from the
    // count below.
    ASSERT_TRUE(r);
    EXPECT_EQ(AsText(*r), v.secret);
    ++subsets;
  });
  // The number of ways to choose 5 out of 9, which proves that no subset was passed over.
  EXPECT_EQ(subsets, 126);

  std::vector<Bytes> four(v.shares.begin(), v.shares.begin() + 4);
  auto r = Combine(four);
  // Combine is not told the threshold, so too few shares give a wrong secret and no error. Callers
  // have to count the shares themselves.
  ASSERT_TRUE(r);
  EXPECT_NE(AsText(*r), v.secret);
}

TEST(Shamir, SplitLayoutAndRoundTrip) {
  const std::string secret = "senior remind victory faculty flock asthma lift demise library";
  auto shares = Split(AsBytes(secret), 9, 5);
  ASSERT_TRUE(shares) << shares.error().Message();
  ASSERT_EQ(shares->size(), 9u);
  std::set<uint8_t> xs;
  for (const auto& s : *shares) {
    ASSERT_EQ(s.size(), secret.size() + 1);
    // At x = 0 the polynomial's value is the secret itself, so that coordinate must not be handed
    // out.
    EXPECT_NE(s.back(), 0);  // x-coordinates are 1..255
    xs.insert(s.back());
  }
  EXPECT_EQ(xs.size(), 9u);

  forEachSubset(9, 5, [&](const std::vector<size_t>& idx) {
    std::vector<Bytes> parts;
    for (size_t i : idx) parts.push_back((*shares)[i]);
    EXPECT_EQ(AsText(Combine(parts).value()), secret);
  });
  std::vector<Bytes> four(shares->begin(), shares->begin() + 4);
  EXPECT_NE(AsText(Combine(four).value()), secret);

  // Every share value is a fresh polynomial: two splits of one secret differ.
  auto again = Split(AsBytes(secret), 9, 5).value();
  EXPECT_NE(again, *shares);
}

// With 255 parts every nonzero byte has to serve as a coordinate exactly once, so a generator that
// repeated or skipped one would be caught here. Any two shares then suffice.
TEST(Shamir, LargestSplitUsesEveryCoordinateOnce) {
  Bytes secret = {0x00, 0xFF, 0x42};
  auto shares = Split(secret, 255, 2).value();
  std::set<uint8_t> xs;
  for (const auto& s : shares) xs.insert(s.back());
  EXPECT_EQ(xs.size(), 255u);
  EXPECT_EQ(xs.count(0), 0u);
  EXPECT_EQ(Combine({shares[17], shares[200]}).value(), secret);
}

TEST(Shamir, Refusals) {
  Bytes one = {1};
  struct SplitCase {
    size_t len;
    int parts, threshold;
    const char* want;
  };
  // Each row breaks one rule only, so the message shows which check answered.
  for (const auto& c : std::vector<SplitCase>{{4, 4, 5, "parts cannot be less than threshold"},
                                              {4, 256, 5, "parts cannot exceed 255"},
                                              {4, 9, 1, "threshold must be at least 2"},
                                              {0, 9, 5, "cannot split an empty secret"}}) {
    Bytes secret(c.len, 7);
    auto r = Split(secret, c.parts, c.threshold);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }

  struct CombineCase {
    std::vector<Bytes> parts;
    const char* want;
  };
  // In the last row the shares differ in their data but both end in 3. Duplicates are recognised
  // by the x-coordinate, not by the whole content.
  for (const auto& c : std::vector<CombineCase>{
           {{{1, 2}}, "less than two parts cannot be used to reconstruct the secret"},
           {{{1}, {2}}, "parts must be at least two bytes"},
           {{{1, 2}, {1, 2, 3}}, "all parts must be the same length"},
           {{{1, 2, 3}, {4, 5, 3}}, "duplicate part detected"},
       }) {
    auto r = Combine(c.parts);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace nurv::persist::shamir

namespace nurv::persist::shamir {
namespace {

// Damaged shares can be singled out only if at least one more than the threshold is intact. With 9
// shares and threshold 5, three damaged ones leave six that agree, but four leave five, and any
// five shares fit some polynomial.
TEST(Shamir, SpareSharesFindTheDamagedOnes) {
  const std::string secret = "senior remind victory faculty flock asthma lift demise library";
  struct Case {
    std::vector<size_t> damaged;
    bool found;
  } cases[] = {
      {{}, true}, {{4}, true}, {{0, 8}, true}, {{1, 2, 3}, true}, {{0, 1, 2, 3}, false},
  };
  for (const auto& c : cases) {
    auto parts = Split(AsBytes(secret), 9, 5).value();
    // The secret is longer than nine bytes, so share i is changed at byte i, each at a different
    // place and none at its x-coordinate.
    for (size_t i : c.damaged) parts[i][i % secret.size()] ^= 0x10;
    auto good = AgreeingShares(parts, 5);
    ASSERT_EQ(good.has_value(), c.found) << c.damaged.size();
    if (!good) continue;
    std::vector<size_t> want;
    for (size_t i = 0; i < 9; ++i)
      if (std::find(c.damaged.begin(), c.damaged.end(), i) == c.damaged.end()) want.push_back(i);
    EXPECT_EQ(*good, want);
  }
  // Exactly the threshold: nothing to check with.
  EXPECT_FALSE(AgreeingShares(Split(AsBytes(secret), 5, 5).value(), 5));
  // A damaged x-coordinate equal to another share's is still told apart.
  auto parts = Split(AsBytes(secret), 9, 5).value();
  // Shares 3 and 6 now claim the same coordinate. Only share 3 is wrong, so index 6 has to stay in
  // the answer.
  parts[3].back() = parts[6].back();
  EXPECT_EQ(AgreeingShares(parts, 5), (std::vector<size_t>{0, 1, 2, 4, 5, 6, 7, 8}));
}

}  // namespace
}  // namespace nurv::persist::shamir
