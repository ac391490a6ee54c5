/*
 * Checks text cleaning, user name shapes and quoting against tables of literal inputs. RunTable
 * passes each row through Sanitize under one rule set and expects either the cleaned text or the
 * reason for the refusal, while user names go through ValidateUsername, which adds checks on
 * structure. Messages are compared whole, so rewording one breaks its rows.
 */
#include "access/validation.h"

#include <gtest/gtest.h>

#include <string>

#include "access/quote.h"

namespace nurv::access {
namespace {

struct Case {
  std::string input;
  std::string want;    // cleaned text when accepted
  std::string reason;  // empty when accepted
};

void RunTable(const SanitizeRules& rules, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Quoted, so that control bytes and broken UTF-8 stay readable in a failure message.
    SCOPED_TRACE(QuoteText(c.input));
    auto r = Sanitize(c.input, rules, "field");
    // The reason picks the branch, so a refused row can leave its wanted text blank.
    if (c.reason.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << "accepted as " << QuoteText(*r);
      EXPECT_EQ(r.error().field, "field");
      EXPECT_EQ(r.error().reason, c.reason);
      // The error keeps the input as it came in, not the partly cleaned text.
      EXPECT_EQ(r.error().input, c.input);
      EXPECT_EQ(r.error().Message(), "invalid field: " + c.reason);
    }
  }
}

TEST(SanitizeTest, UsernameRules) {
  // Low control characters are dropped, but DEL and U+0085 are refused. Patterns are looked for
  // after the dropping: a.\x01.b turns into a..b and is caught. A broken byte is shown as the
  // replacement character. The literals are split after \x01 because a following b would be read
  // as part of the hex escape.
  RunTable(UsernameRules, {
                              {"", "", ""},
                              {"ab.cd", "ab.cd", ""},
                              {"a\x01"
                               "b",
                               "ab", ""},
                              {"a\tb\nc\r", "abc", ""},
                              {"a b", "", "contains invalid character: ' '"},
                              {"a'b", "", "contains invalid character: '\\''"},
                              {"a\x7f", "", "contains invalid character: '\\x7f'"},
                              {"\xc3\xa9", "", "contains invalid character: '\xc3\xa9'"},
                              {"a\xff", "", "contains invalid character: '\xef\xbf\xbd'"},
                              {"\xc2\x85", "", "contains invalid character: '\\u0085'"},
                              {"a..b", "", "contains forbidden pattern: \"..\""},
                              {"a.\x01.b", "", "contains forbidden pattern: \"..\""},
                              {"@@::", "", "contains forbidden pattern: \"@@\""},
                              {"a::b", "", "contains forbidden pattern: \"::\""},
                              {std::string(256, 'a'), std::string(256, 'a'), ""},
                              {std::string(257, 'a'), "", "too long (max 256 characters)"},
                          });
}

TEST(SanitizeTest, CommandArgRules) {
  // Unlike in user names, tab and line feed are kept here, while carriage return and escape are
  // dropped. The pattern is a single character, so a&&b is reported as "&".
  RunTable(CommandArgRules, {
                                {"ls -la", "ls -la", ""},
                                {"a\tb\nc\r\x1b", "a\tb\nc", ""},
                                {"a\x7f", "", "contains non-printable characters"},
                                {"caf\xc3\xa9", "", "contains non-printable characters"},
                                {"a\xff", "", "contains non-printable characters"},
                                {"a&&b", "", "contains forbidden pattern: \"&\""},
                                {"a||b", "", "contains forbidden pattern: \"|\""},
                                {"$(x)", "", "contains forbidden pattern: \"$\""},
                                {"x`y", "", "contains forbidden pattern: \"`\""},
                                {"a>b", "", "contains forbidden pattern: \">\""},
                                {std::string(4097, 'a'), "", "too long (max 4096 characters)"},
                            });
}

TEST(SanitizeTest, PathRules) {
  // Single dots and slashes are fine; the doubled forms are refused as patterns. The tilde fails
  // as a character outside the permitted set.
  RunTable(PathRules, {
                          {"/usr/local/bin", "/usr/local/bin", ""},
                          {"a_b-c.d", "a_b-c.d", ""},
                          {"../etc", "", "contains forbidden pattern: \"..\""},
                          {"a//b", "", "contains forbidden pattern: \"//\""},
                          {"a b", "", "contains invalid character: ' '"},
                          {"~", "", "contains invalid character: '~'"},
                      });
}

TEST(SanitizeTest, VariableNameRules) {
  RunTable(VariableNameRules, {
                                  {"PATH_2", "PATH_2", ""},
                                  {"A=B", "", "contains invalid character: '='"},
                                  {"A\x01"
                                   "B",
                                   "AB", ""},
                                  {std::string(257, 'A'), "", "too long (max 256 characters)"},
                              });
}

TEST(SanitizeTest, BashInputRulesPassRawBytes) {
  std::string all;
  // Covers all 256 byte values, the zero byte included, which the string carries because it is
  // appended as a char and not as a C string.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Exactly at the limit and made of control bytes alone, so a dropped byte would show as a
  // shorter result.
  std::string max(65536, '\x03');
  RunTable(BashInputRules, {
                               {all, all, ""},
                               {"\x1b[A\r", "\x1b[A\r", ""},
                               {max, max, ""},
                               {max + "x", "", "too long (max 65536 characters)"},
                           });
}

TEST(SanitizeTest, RawRulesStillCheckPatterns) {
  SanitizeRules rules;
  rules.max_length = 10;
  rules.forbidden_patterns = {"\x01\x02", "ab"};
  // Raw mode drops nothing before the patterns are checked. That is why a\x01b passes here
  // although ab is forbidden; with cleaning it would turn into ab and be refused.
  rules.allow_raw = true;
  RunTable(rules, {{"x\x01\x02", "", "contains forbidden pattern: \"\\x01\\x02\""},
                   {"\x01"
                    "ab",
                    "", "contains forbidden pattern: \"ab\""},
                   {"a\x01"
                    "b",
                    "a\x01"
                    "b",
                    ""}});
}

TEST(SanitizeTest, EmptyInputAlwaysAccepted) {
  SanitizeRules refuse_all;
  refuse_all.allowed_chars = "x";
  refuse_all.forbidden_patterns = {""};
  // Even rules this strict let empty input through, so a caller that needs a value has to check
  // the length itself, as ValidateUsername does.
  auto r = Sanitize("", refuse_all, "x");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "");
}

TEST(ValidateUsernameTest, Shapes) {
  struct UserCase {
    std::string name;
    std::string error;  // empty: accepted
  };
  // Three shapes are accepted: a bare name, a name with a fingerprint after a colon, and a name
  // with a domain after an at sign. Length is checked first, then the cleaning rules, then the
  // shape, so a..b fails on its pattern and not on its number of parts. A colon decides the shape
  // before an at sign does, which is why ef-gh@x is judged as a fingerprint. The numbers after
  // "got" count the parts after splitting: two colons give 3, and an empty fingerprint still gives
  // 1.
  const std::vector<UserCase> cases = {
      {"ab.cd", ""},
      {"Ab.CD", ""},
      {"a\x01"
       "b.cd",
       ""},
      {"ab.cd:ef-gh.orvi", ""},
      {"ab.cd:ef-gh-ij.orvi", ""},
      {"ab.cd@anything.orvi", ""},
      {"ab.cd@.orvi", ""},
      {"", "username length must be between 1 and 256 characters"},
      {std::string(257, 'a'), "username length must be between 1 and 256 characters"},
      {"ab.cd.ef", "name must be in format: firstname.lastname"},
      {"abcd", "name must be in format: firstname.lastname"},
      {"\x01", "name must be in format: firstname.lastname"},
      {".cd", "name part 1 is empty"},
      {"ab.", "name part 2 is empty"},
      {"ab.c1", "name part 'c1' must contain only letters and start with a letter"},
      {"1b.cd", "name part '1b' must contain only letters and start with a letter"},
      {std::string(65, 'a') + ".b", "name part 1 is too long (max 64)"},
      {"a..b", "invalid username: contains forbidden pattern: \"..\""},
      {"ab cd", "invalid username: contains invalid character: ' '"},
      {"ab.cd:ef-gh-ij-kl.orvi", "fingerprint must be 2 or 3 words separated by hyphens (got 4)"},
      {"ab.cd:ef.orvi", "fingerprint must be 2 or 3 words separated by hyphens (got 1)"},
      {"ab.cd:ef-gh:ij.orvi", "invalid ORVI user identity format: must contain exactly one ':' (got 3)"},
      {"ab:ef-gh.orvi", "invalid name part: name must be in format: firstname.lastname"},
      {"ab.cd:ef-gh.org", "domain part must end with .orvi"},
      {"ab.cd:.orvi", "fingerprint must be 2 or 3 words separated by hyphens (got 1)"},
      {"ab.cd:-gh.orvi", "fingerprint word 1 is empty"},
      {"ab.cd:ef-" + std::string(21, 'g') + ".orvi", "fingerprint word 2 is too long (max 20)"},
      {"ab.cd:ef-g4.orvi", "fingerprint word 'g4' must contain only letters"},
      {"ab.cd:ef-gh@x.orvi", "fingerprint word 'gh@x' must contain only letters"},
      {"ab.cd@example.com", "domain must end with .orvi"},
      {"ab.cd@x@y.orvi", "invalid email format: must contain exactly one @"},
      {"ab@x.orvi", "invalid local part: name must be in format: firstname.lastname"},
  };
  for (const UserCase& c : cases) {
    SCOPED_TRACE(QuoteText(c.name));
    const Status st = ValidateUsername(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      // The whole message is compared, including the prefix that tells whether cleaning, the name
      // part or the local part refused it.
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

TEST(QuoteTest, MatchesGoEscapes) {
  EXPECT_EQ(QuoteText("USER:a\"b\\c"), "\"USER:a\\\"b\\\\c\"");
  // Seven control characters have a short escape of their own; escape and DEL have none and are
  // written as \x with two digits.
  EXPECT_EQ(QuoteText("\a\b\f\n\r\t\v\x1b\x7f"), "\"\\a\\b\\f\\n\\r\\t\\v\\x1b\\x7f\"");
  // FF can never start a character and C3 lacks its second byte, so each is written out as a
  // single byte.
  EXPECT_EQ(QuoteText("\xff\xc3"), "\"\\xff\\xc3\"");
  EXPECT_EQ(QuoteText("\xed\xa0\x80"), "\"\\xed\\xa0\\x80\"");  // a surrogate is invalid UTF-8
  EXPECT_EQ(QuoteText("\xc3\xa9\xc2\xa0\xf0\x9f\x94\x90"), "\"\xc3\xa9\\u00a0\xf0\x9f\x94\x90\"");
  // Code points above FFFF need the long form with eight digits.
  EXPECT_EQ(QuoteText("\xf3\xa0\x80\x81"), "\"\\U000e0001\"");
  // Between single quotes a double quote needs no escape.
  EXPECT_EQ(QuoteRune('"'), "'\"'");
  // One past the last code point, 10FFFF, so the replacement character is shown instead.
  EXPECT_EQ(QuoteRune(0x110000), "'\xef\xbf\xbd'");
}

}  // namespace
}  // namespace nurv::access
