/*
 * Checks that word lists are published only after their digest, count and uniqueness hold, and
 * that a failed load leaves the published lists as they were. The tests pass altered texts to the
 * loader in two ways. With the compiled-in checksum record the digest check fails; with a record
 * from RecordFor the digest fits the altered text, so the later checks are reached. The published
 * lists are shared by the whole program, so they have to be loaded before the first test.
 */
#include "identity/wordlists.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "crypto/hash.h"
#include "testutil/log_capture.h"

namespace nurv::identity {
namespace {

// Every test in this program runs with the lists published, as a program's main would do first.
class PublishWordlists : public ::testing::Environment {
 public:
  // A fatal failure here keeps GoogleTest from running the tests at all, so none of them works on
  // empty lists.
  void SetUp() override { ASSERT_TRUE(loadAndVerifyAll()) << "compiled-in word lists do not verify"; }
};
// GoogleTest owns the environment and deletes it. The variable exists only so that registration
// happens during static initialization, before the tests start.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new PublishWordlists);

std::string Sha3Hex(std::string_view text) { return HexEncode(crypto::Sha3_512(AsBytes(text))); }

// A checksum record like the compiled-in one, with the firstname entry describing `first`.
std::string RecordFor(std::string_view first, int64_t count) {
  const WordlistTexts c = CompiledWordlistTexts();
  // Doubled braces come out as single ones in the JSON. The other two entries carry their real
  // digests and counts, so with the compiled-in texts for those lists a failure can only come from
  // firstname.
  return fmt::format(
      R"({{"firstname": {{"file": "f", "algorithm": "SHA3-512", "checksum": "{}", "count": {}}},
          "lastname": {{"checksum": "{}", "count": 9000}},
          "fingerprint": {{"checksum": "{}", "count": 2048}}}})",
      Sha3Hex(first), count, Sha3Hex(c.lastname), Sha3Hex(c.fingerprint));
}

TEST(Wordlists, CompiledListsHaveTheirFixedForm) {
  const WordlistTexts c = CompiledWordlistTexts();
  EXPECT_EQ(c.checksums.size(), 805u);
  EXPECT_EQ(c.firstname.size(), 61359u);
  EXPECT_EQ(c.lastname.size(), 74003u);
  EXPECT_EQ(c.fingerprint.size(), 13115u);
  EXPECT_EQ(c.checksums.back(), '}');
  EXPECT_EQ(c.fingerprint.back(), 'o');  // no final line feed

  ASSERT_EQ(FingerprintWords().size(), 2048u);
  EXPECT_EQ(FingerprintWords().front(), "abandon");
  EXPECT_EQ(FingerprintWords().back(), "zoo");
  struct {
    const std::vector<std::string>& words;
    size_t min, max;
  } lists[] = {{FirstNames(), 5, 7}, {LastNames(), 6, 9}};
  for (const auto& l : lists) {
    ASSERT_EQ(l.words.size(), 9000u);
    std::set<std::string> folded;
    for (size_t i = 0; i < l.words.size(); ++i) {
      const std::string& w = l.words[i];
      ASSERT_TRUE(w.size() >= l.min && w.size() <= l.max) << w;
      ASSERT_TRUE(w[0] >= 'A' && w[0] <= 'Z') << w;
      for (size_t k = 1; k < w.size(); ++k) {
        ASSERT_TRUE(w[k] >= 'a' && w[k] <= 'z') << w;
      }
      if (i > 0) {
        // Strictly ascending order also rules out equal neighbours, and thus exact duplicates
        // anywhere in the list.
        ASSERT_LT(l.words[i - 1], w);
      }
      std::string lower = w;
      // The loop above has shown that the other letters are lower case, so changing the first one
      // folds the whole word.
      lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
      folded.insert(lower);
    }
    EXPECT_EQ(folded.size(), 9000u);
  }
}

TEST(Wordlists, InfoReportsCountsAndAlgorithm) {
  auto info = GetWordlistInfo();
  ASSERT_TRUE(info) << info.error().Message();
  ASSERT_EQ(info->size(), 3u);
  for (auto [name, count] : {std::pair{"firstname", 9000}, {"lastname", 9000}, {"fingerprint", 2048}}) {
    EXPECT_EQ(info->at(name).count, count) << name;
    EXPECT_EQ(info->at(name).algorithm, "SHA3-512") << name;
    // SHA3-512 gives 64 bytes, which are 128 hex digits.
    EXPECT_EQ(info->at(name).checksum.size(), 128u) << name;
  }
  EXPECT_EQ(info->at("fingerprint").checksum, Sha3Hex(CompiledWordlistTexts().fingerprint));
}

TEST(Wordlists, AChangedByteFailsTheStartupCheckAndPublishesNothing) {
  const WordlistTexts c = CompiledWordlistTexts();
  // This has to be a copy: a reference would follow the published list and compare equal to
  // itself.
  const std::vector<std::string> before = FirstNames();
  // fp_lf is built before fp is altered, so it holds the intact list plus one line feed. Splitting
  // would give the same words, and only the digest over the raw bytes can tell the two apart.
  std::string first(c.firstname), last(c.lastname), fp(c.fingerprint), fp_lf = fp + "\n";
  // One flipped bit is enough to change the digest, while the length of the text stays the same.
  first[100] ^= 0x20;
  last[last.size() - 2] ^= 0x01;
  fp[0] = 'A';
  struct Case {
    const char* name;
    WordlistTexts texts;
    std::string_view bad;
  } cases[] = {
      {"firstname", {c.checksums, first, c.lastname, c.fingerprint}, first},
      {"lastname", {c.checksums, c.firstname, last, c.fingerprint}, last},
      {"fingerprint", {c.checksums, c.firstname, c.lastname, fp}, fp},
      {"fingerprint", {c.checksums, c.firstname, c.lastname, fp_lf}, fp_lf},
  };
  auto record = json::Parse(c.checksums).value();
  for (const auto& tc : cases) {
    auto s = loadAndVerifyAll(tc.texts);
    ASSERT_FALSE(s) << tc.name;
    EXPECT_EQ(
        s.error().Message(),
        fmt::format(
            "{} wordlist checksum mismatch:\n  expected: {}\n  got:      {}\n  ⚠️  FILE MAY BE TAMPERED!",
            tc.name, record[tc.name]["checksum"].get<std::string>(), Sha3Hex(tc.bad)));
    EXPECT_FALSE(VerifyWordlists(tc.texts));
  }
  EXPECT_EQ(FirstNames(), before);
  EXPECT_TRUE(VerifyWordlists());  // the compiled-in texts still pass

  std::string notices;
  {
    testutil::LogCapture logs;
    // The call's result is not looked at here; the failure is read from the captured notices.
    InitWordlists(cases[0].texts);
    notices = logs.Notices();
  }
  EXPECT_THAT(
      notices,
      ::testing::StartsWith(
          "⚠️  Warning: Wordlist verification failed at init: firstname wordlist checksum mismatch:\n"));
  EXPECT_THAT(notices, ::testing::EndsWith("FILE MAY BE TAMPERED!\n"));
}

TEST(Wordlists, CountAndDuplicateAreCheckedAfterTheDigest) {
  const WordlistTexts c = CompiledWordlistTexts();
  // 8999 words with a matching digest.
  std::string short_text(c.firstname.substr(c.firstname.find('\n') + 1));
  // The digest is taken from the shortened text but the count still says 9000, so only the count
  // check can fail.
  std::string record = RecordFor(short_text, 9000);
  auto s = loadAndVerifyAll({record, short_text, c.lastname, c.fingerprint});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "firstname wordlist count mismatch: expected 9000, got 8999");

  // The second word replaced by the first: the count holds, the duplicate is named.
  size_t end1 = c.firstname.find('\n'), end2 = c.firstname.find('\n', end1 + 1);
  std::string first_word(c.firstname.substr(0, end1));
  // end2 is the position of the second line feed, so the tail starts with that line feed and the
  // third word follows. Words A, B, C become A, A, C, and the total stays at 9000.
  std::string dup = first_word + "\n" + first_word + std::string(c.firstname.substr(end2));
  s = loadAndVerifyAll({RecordFor(dup, 9000), dup, c.lastname, c.fingerprint});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "firstname wordlist contains duplicate: " + first_word);

  // Words split at runs of white space; the comparison of duplicates is case-sensitive.
  auto words = loadAndVerify("x", "  Ab\n\nab \t", "", "", Sha3Hex("  Ab\n\nab \t"), 2);
  ASSERT_TRUE(words);
  // Leading blanks, the double line feed and the trailing tab yield no empty words, so the count
  // of 2 holds. The digest, however, covers the text with all its white space.
  EXPECT_EQ(*words, (std::vector<std::string>{"Ab", "ab"}));

  // The three lists are the intact ones, so the error can only come from the record.
  s = loadAndVerifyAll({"{not json", c.firstname, c.lastname, c.fingerprint});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), ::testing::StartsWith("failed to parse checksums: "));
}

}  // namespace
}  // namespace nurv::identity
