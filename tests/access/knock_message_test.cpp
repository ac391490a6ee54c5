/*
 * Feeds literal texts to ParseKnock and filled messages to FormatKnock, then checks that each
 * reads what the other writes. Parsing is expected to accept headers in mixed order and with
 * padding around the lines, while formatting is expected to refuse a message whose lines would
 * read back as something else.
 */
#include "access/knock_message.h"

#include <gtest/gtest.h>

namespace nurv::access {
namespace {

constexpr auto kUser = "ab.cd:ef-gh.orvi";

TEST(KnockMessage, ParseReadsHeadersAnywhereAndTheLastOneWins) {
  // The line ends, blank lines, padding and the trailing no-break space (C2 A0) must all be
  // trimmed, or the proofs and the user name would not compare equal. 007 is read as decimal 7.
  auto m = ParseKnock(
      "\r\n  p1  \r\nSHELL:bash\nUSER:zz.yy\nUSER-INDEX:007\n\n "
      "p2\nSHELL:zsh\nUSER:ab.cd:ef-gh.orvi\xc2\xa0");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->username, kUser);
  EXPECT_EQ(m->user_index, 7);
  EXPECT_EQ(m->shell, "zsh");
  EXPECT_EQ(m->proofs, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(ParseKnock("USER:ab.cd:ef-gh.orvi\nUSER-INDEX:1\n")->shell, "");  // the default is the handler's
}

TEST(KnockMessage, ParseRefusals) {
  const struct {
    std::string_view text;
    std::string_view error;  // a prefix of the message
  } cases[] = {
      {"USER-INDEX:7\np", "no username provided"},
      {"USER:ab.cd:ef-gh.orvi\np", "no user index provided"},
      {"USER:ab.cd:ef-gh.orvi\nUSER-INDEX:0", "invalid user index"},
      {"USER:ab.cd:ef-gh.orvi\nUSER-INDEX:1000", "invalid user index"},
      {"USER:ab.cd:ef-gh.orvi\nUSER-INDEX: 7x", "invalid user index"},
      {"USER:\nUSER-INDEX:7", ""},  // ValidateUsername's own text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto m = ParseKnock(c.text);
    ASSERT_FALSE(m);
    // Only the start is compared, so the parser may add detail after these words.
    EXPECT_TRUE(m.error().Message().starts_with(c.error)) << m.error().Message();
  }
}

TEST(KnockMessage, FormatIsWhatParseReads) {
  KnockMessage m;
  m.username = kUser;
  m.user_index = 42;
  m.shell = "bash";
  m.proofs = {"aa11", "bb22", "USERX"};  // not a header, so a proof
  auto text = FormatKnock(m);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "USER:ab.cd:ef-gh.orvi\nUSER-INDEX:42\nSHELL:bash\naa11\nbb22\nUSERX\n");
  auto back = ParseKnock(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->username, m.username);
  EXPECT_EQ(back->user_index, m.user_index);
  EXPECT_EQ(back->shell, m.shell);
  EXPECT_EQ(back->proofs, m.proofs);

  m.shell.clear();
  EXPECT_EQ(FormatKnock(m)->find("SHELL:"), std::string::npos);
  // None of these would survive as a proof: the first four would be read as headers, the leading
  // space would be trimmed off, and E3 80 80 is an ideographic space that trims away to nothing.
  for (std::string bad : {"USER-INDEX:3", "SHELL:x", "NONCE:00", "TIME:1", " lead", "\xe3\x80\x80"}) {
    SCOPED_TRACE(bad);
    KnockMessage b = m;
    b.proofs[0] = bad;
    EXPECT_FALSE(FormatKnock(b));
  }
}

TEST(KnockMessage, FreshHeadersRoundTripAndComeInPairs) {
  KnockMessage m;
  m.username = kUser;
  m.user_index = 7;
  m.proofs = {"aa11"};
  m.nonce = "00112233445566778899aabbccddeeff";
  m.time = "1798761600";
  auto text = FormatKnock(m);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(
      *text,
      "USER:ab.cd:ef-gh.orvi\nUSER-INDEX:7\nNONCE:00112233445566778899aabbccddeeff\nTIME:1798761600\naa11\n");
  // Anywhere among the lines, the last one wins, and the value is kept as it stands (checked later).
  auto back = ParseKnock("TIME:5\nUSER:ab.cd:ef-gh.orvi\nNONCE:xyz\naa11\nUSER-INDEX:7\nTIME:1798761600 \n");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->nonce, "xyz");
  EXPECT_EQ(back->time, "1798761600");
  EXPECT_EQ(back->proofs, std::vector<std::string>{"aa11"});
  // A knock without the header leaves the nonce unset.
  EXPECT_FALSE(ParseKnock("USER:ab.cd:ef-gh.orvi\nUSER-INDEX:7\naa11\n")->nonce);

  KnockMessage half = m;
  // A nonce alone is refused, since the two headers are written together or not at all.
  half.time.reset();
  EXPECT_FALSE(FormatKnock(half));
  half = m;
  // The line feed would put a second USER line into the text, and the last one wins when it is
  // read.
  half.nonce = "00\nUSER:x";
  EXPECT_FALSE(FormatKnock(half));
}

}  // namespace
}  // namespace nurv::access
