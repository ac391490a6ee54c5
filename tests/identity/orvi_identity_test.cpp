/*
 * Checks the identity derived from a nine-word mnemonic and an index: against stored vectors for
 * one server index and one user index, then the text shapes on both sides of index 1000,
 * repeatability, the word count check and the JSON key order. The tests take their mnemonic from
 * the shared vector record, and no test leaves anything behind for another, so their order does
 * not matter.
 */
#include "identity/orvi_identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "identity/wordlists.h"
#include "identity/words.h"
#include "vectors.h"

namespace nurv::identity {
namespace {

using testing::Derived;

std::vector<std::string> VectorWords() { return SplitWords(Derived()["mnemonic"].get<std::string>()); }

TEST(DeriveIdentity, ServerIdentityVector) {
  const auto& want = Derived()["server_identity"];
  auto id = DeriveIdentityFromMnemonic(VectorWords(), Derived()["server_index"].get<int64_t>());
  ASSERT_TRUE(id) << id.error().Message();
  // The literal ties the test to the vectors' server_index: vectors made for another index fail
  // here as well as in the fields below.
  EXPECT_EQ(id->IdentityIndex, 1234);
  EXPECT_EQ(id->FirstName, want["first_name"].get<std::string>());
  EXPECT_EQ(id->LastName, want["last_name"].get<std::string>());
  EXPECT_EQ(id->FullName, want["full_name"].get<std::string>());
  EXPECT_EQ(id->UserIdentity, want["user_identity"].get<std::string>());
  EXPECT_EQ(id->Fingerprint, want["fingerprint"].get<std::string>());
  EXPECT_EQ(id->FullFP, want["full_fp"].get<std::string>());
  EXPECT_EQ(id->Mode, "kvr42");
}

TEST(DeriveIdentity, UserIdentityVector) {
  const auto& want = Derived()["user_identity_hash_words"];
  auto id = DeriveIdentityFromMnemonic(VectorWords(), Derived()["user_index"].get<int64_t>());
  ASSERT_TRUE(id) << id.error().Message();
  // The vectors give positions in the name lists, so the expected names are looked up here.
  const std::string& first = FirstNames()[want["first_name_index"].get<size_t>()];
  const std::string& last = LastNames()[want["last_name_index"].get<size_t>()];
  EXPECT_EQ(id->FirstName, first);
  EXPECT_EQ(id->LastName, last);
  EXPECT_EQ(id->FullName, first + "." + last);
  EXPECT_EQ(id->Fingerprint, want["fingerprint"].get<std::string>());
  EXPECT_EQ(id->FullFP, want["full_fp"].get<std::string>());
  // The cast matters: std::tolower is undefined for negative values other than EOF, and a plain
  // char may be negative.
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // The names are lowercased only in this field; FullName above keeps its capitals. The word pair
  // after the colon is written out here, so it has to change together with the vectors.
  EXPECT_EQ(id->UserIdentity, lower(first) + "." + lower(last) + ":oyster-hand.orvi");
}

TEST(DeriveIdentity, ShapeChangesAtIndex1000) {
  auto words = VectorWords();
  // 999 is the last index with the user shape, names before a colon; 1000 is the first with the
  // server shape, two hyphenated pairs and no colon.
  auto user = DeriveIdentityFromMnemonic(words, 999).value();
  EXPECT_THAT(user.UserIdentity, ::testing::MatchesRegex("[a-z]+\\.[a-z]+:[a-z]+-[a-z]+\\.orvi"));
  EXPECT_TRUE(std::isupper(static_cast<unsigned char>(user.FirstName[0])));
  EXPECT_TRUE(std::isupper(static_cast<unsigned char>(user.LastName[0])));
  auto server = DeriveIdentityFromMnemonic(words, 1000).value();
  EXPECT_THAT(server.UserIdentity, ::testing::MatchesRegex("[a-z]+-[a-z]+\\.[a-z]+-[a-z]+\\.orvi"));
  // One word plus three repeats makes four words here; the full form below has six.
  EXPECT_THAT(server.Fingerprint, ::testing::MatchesRegex("[a-z]+(-[a-z]+){3}"));
  EXPECT_THAT(server.FullFP, ::testing::MatchesRegex("[a-z]+(-[a-z]+){5}"));
  // A negative index is accepted and takes the user shape, which the colon shows.
  EXPECT_THAT(DeriveIdentityFromMnemonic(words, -5).value().UserIdentity, ::testing::HasSubstr(":"));
}

TEST(DeriveIdentity, DeterministicPerIndexAndNeedsNineWords) {
  auto words = VectorWords();
  auto a = DeriveIdentityFromMnemonic(words, 5).value();
  auto b = DeriveIdentityFromMnemonic(words, 5).value();
  auto c = DeriveIdentityFromMnemonic(words, 6).value();
  // The creation time is levelled on both sides, so the comparison covers the other fields even
  // when the two calls got different times.
  a.CreatedAt = b.CreatedAt = 0;
  EXPECT_EQ(ToJson(a), ToJson(b));
  EXPECT_NE(a.UserIdentity, c.UserIdentity);
  EXPECT_NE(a.FullFP, c.FullFP);

  for (size_t n : {8u, 10u}) {
    std::vector<std::string> w = words;
    // Cuts the list to eight words or pads it to ten with "zoo", one off the required nine on
    // either side.
    w.resize(n, "zoo");
    auto r = DeriveIdentityFromMnemonic(w, 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "identity mnemonic must be exactly 9 words");
  }
}

TEST(DeriveIdentity, JsonKeysInFieldOrder) {
  auto id = DeriveIdentityFromMnemonic(VectorWords(), 7).value();
  std::vector<std::string> keys;
  // The record needs a name: items() refers to the value, and a temporary could be gone before the
  // loop body runs.
  const json::Value record = ToJson(id);
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"identity_index", "first_name", "last_name", "full_name",
                                      "user_identity", "fingerprint", "full_fp", "mode", "created_at"}));
  EXPECT_EQ(WordCountForMode("kvr42"), 9);
  EXPECT_EQ(WordCountForMode("bip39"), 24);
}

}  // namespace
}  // namespace nurv::identity
