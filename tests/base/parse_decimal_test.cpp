/*
 * Tests ParseDecimal with a table of texts, inclusive bounds and plus-sign rules, expecting either
 * a number or one of two messages. Malformed text gives "invalid syntax", and a well-formed number
 * outside the bounds gives "value out of range".
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/text.h"

namespace nurv {
namespace {

// The syntax cases live beside the knock lines that use them; these are the range and the sign.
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

}  // namespace
}  // namespace nurv
