#include "config/display_width.h"

#include <gtest/gtest.h>

namespace nurv::config {
namespace {

TEST(DisplayWidth, CountsCodePointsAndTheWideRanges) {
  struct Case {
    std::string text;
    int width;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"abc", 3},
      {"—", 1},                     // three bytes, one column
      {"┃━┏", 3},                   // box drawing counts one
      {"\u26A0\uFE0F", 3},          // warning sign 2 + variation selector 1
      {"\u26A1", 2},                // high voltage
      {"\u23F0", 2},                // alarm clock
      {"\u23EF", 1},                // just outside
      {"\u2705", 1},                // check mark: not in the wide ranges
      {"e\u0301", 2},               // combining mark counts one
      {"\U0001F300\U0001F64F", 4},  // first and last of the first block
      {"\U0001F2FF\U0001F650", 2},  // just outside it
      {"\U0001F680\U0001F6FF", 4},
      {"\U0001F67F\U0001F700", 2},
      {"\U0001F900\U0001F9FF", 4},
      {"\U0001F8FF\U0001FA00", 2},
      {"\xFF", 1},      // an invalid byte counts one column
      {"\xE2\x94", 2},  // a truncated sequence: one per byte
      {"a\xF0\x9F\x94", 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DisplayWidth(c.text), c.width) << c.text;
  }
}

TEST(Box, LineShapes) {
  EXPECT_EQ(box::Top(6), "┏━━━━┓");
  EXPECT_EQ(box::Separator(6), "┣━━━━┫");
  EXPECT_EQ(box::Bottom(6), "┗━━━━┛");
  EXPECT_EQ(box::Empty(6), "┃    ┃");
  EXPECT_EQ(box::Top(2), "┏┓");
  EXPECT_EQ(box::Top(1), "┏┓");  // no negative repeat
  EXPECT_EQ(box::Empty(0), "┃┃");
}

TEST(Box, CentredPutsTheOddBlankOnTheRight) {
  EXPECT_EQ(box::Centred("ab", 8), "┃  ab  ┃");
  EXPECT_EQ(box::Centred("abc", 8), "┃ abc  ┃");
  EXPECT_EQ(box::Centred("🔒", 8), "┃  🔒  ┃");   // two columns, four bytes
  EXPECT_EQ(box::Centred("—", 8), "┃  —   ┃");  // one column, three bytes
  EXPECT_EQ(box::Centred("abcdefgh", 8), "┃abcdefgh┃");
  EXPECT_EQ(box::Centred("abcdefg", 8), "┃abcdefg┃");
}

TEST(Box, LeftLines) {
  EXPECT_EQ(box::Left("ab", 8), "┃ ab   ┃");
  EXPECT_EQ(box::Left("a", 8), "┃ a    ┃");
  EXPECT_EQ(box::Left("⚡x", 10), "┃ ⚡x    ┃");
  EXPECT_EQ(box::Left("abcdef", 8), "┃ abcdef ┃");  // wider than the box, not cut
  // Shortened: cut after W - 10 bytes, then "...".
  EXPECT_EQ(box::LeftShortened("abcd", 8), "┃ abcd ┃");
  EXPECT_EQ(box::LeftShortened("abcdefghijklmnop", 14), "┃ abcd...    ┃");
  // A cut that would split "—" (bytes 3..5) stops before it.
  EXPECT_EQ(box::LeftShortened("ab—cdefghijklmnop", 14), "┃ ab...      ┃");
  EXPECT_EQ(box::LeftShortened("abcdefghijklmnop", 6), "┃ ... ┃");
}

}  // namespace
}  // namespace nurv::config
