#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"

namespace nurv {
namespace {

// The range and the sign; the syntax cases, with the trimming that comes before, are below.
TEST(ParseDecimal, RangeAndSign) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // error is null where a number is expected and is read only on failure. "-0" passes with a
  // minimum of 0 because its value is 0, leading zeros do not make the text octal, and a row of
  // nines too long for int64_t counts as out of range, not as bad syntax.
  struct Case {
    std::string text;
    int64_t min, max;
    PlusSign plus;
    std::optional<int64_t> want;
    const char* error;
  } cases[] = {
      {"65535", 1, 65535, PlusSign::kRefused, 65535, nullptr},
      {"65536", 1, 65535, PlusSign::kRefused, std::nullopt, "value out of range"},
      {"0", 1, 65535, PlusSign::kRefused, std::nullopt, "value out of range"},
      {"-0", 0, 10, PlusSign::kRefused, 0, nullptr},
      {"-1", 0, 10, PlusSign::kRefused, std::nullopt, "value out of range"},
      {"+5", 0, 10, PlusSign::kRefused, std::nullopt, "invalid syntax"},
      {"+5", 0, 10, PlusSign::kAccepted, 5, nullptr},
      {"-", kMin, kMax, PlusSign::kAccepted, std::nullopt, "invalid syntax"},
      {"00042", kMin, kMax, PlusSign::kRefused, 42, nullptr},
      {" 42", kMin, kMax, PlusSign::kAccepted, std::nullopt, "invalid syntax"},
      {"99999999999999999999", kMin, kMax, PlusSign::kAccepted, std::nullopt, "value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseDecimal(c.text, c.min, c.max, c.plus);
    // Ends the test on a mismatch, so *c.want below is read only when it holds a value.
    ASSERT_EQ(r.has_value(), c.want.has_value());
    if (r) {
      EXPECT_EQ(*r, *c.want);
    } else {
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

// What a knock line's number may look like once it is trimmed.
TEST(ParseDecimal, SyntaxAfterTrimSpace) {
  EXPECT_EQ(TrimSpace(" \t\v\f\r\n x y \xc2\xa0\xe3\x80\x80"), "x y");
  EXPECT_EQ(TrimSpace("\xc2\x85"
                      "a\xe2\x80\x8a"),
            "a");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
  EXPECT_EQ(TrimSpace("   "), "");
  struct Case {
    std::string text;
    std::optional<int64_t> value;
  };
  for (const Case& c : std::vector<Case>{{"7", 7},
                                         {"007", 7},
                                         {"+7", 7},
                                         {"-0", 0},
                                         {"999", 999},
                                         {"9223372036854775807", INT64_MAX},
                                         {"-9223372036854775808", INT64_MIN},
                                         {"9223372036854775808", std::nullopt},
                                         {"", std::nullopt},
                                         {"+", std::nullopt},
                                         {"7 ", std::nullopt},
                                         {"0x7", std::nullopt},
                                         {"1_000", std::nullopt}}) {
    auto r = ParseDecimal(c.text);
    EXPECT_EQ(r.has_value(), c.value.has_value()) << c.text;
    if (r && c.value) {
      EXPECT_EQ(*r, *c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace nurv
