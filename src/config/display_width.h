// Terminal column counting and the heavy box-drawing lines shared by the help catalogue, the banners and
// the shells.
//
// Display width: every code point counts one column, except U+23F0, U+26A0, U+26A1 and the emoji blocks
// U+1F300-U+1F64F, U+1F680-U+1F6FF and U+1F900-U+1F9FF, which count two. Variation selectors, combining
// marks and box-drawing characters count one like any other code point. A byte that does not start a
// valid UTF-8 sequence counts one column on its own.
//
// Box lines (W is the box width) carry no line ending; callers add their own:
//   top        ┏━━━━┓        separator ┣━━━━┫        bottom ┗━━━━┛
//   empty      ┃    ┃        centred   ┃  text  ┃     left   ┃ text   ┃
// No blank count ever goes below zero: a text wider than the box makes its line wider than the box.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nurv::config {

// Columns taken by one code point (1 or 2).
int CodePointWidth(char32_t cp);
// Columns taken by a UTF-8 text.
int DisplayWidth(std::string_view text);

namespace box {

inline constexpr int kDefaultWidth = 78;
// Widths beyond this (and below 1) are taken as the default: a box wider than any terminal is a typo.
inline constexpr int kMaxWidth = 10000;
// The width a catalogue's boxes are drawn with: its configured width from 1 to kMaxWidth, else 78.
constexpr int WidthOf(int64_t configured) {
  return configured < 1 || configured > kMaxWidth ? kDefaultWidth : static_cast<int>(configured);
}

std::string Top(int width);
std::string Separator(int width);
std::string Bottom(int width);
std::string Empty(int width);
// "┃" + L blanks + text + R blanks + "┃", L = (W - width - 2) / 2, R = W - width - L - 2.
std::string Centred(std::string_view text, int width);
// "┃ " + text + P blanks + " ┃", P = W - width - 4 (at least 0); the text is never cut.
std::string Left(std::string_view text, int width);
// Like Left, but a text too wide for the box is first cut to its first W - 10 bytes (backed off to the
// start of a character so the line stays valid UTF-8) and "..." appended.
std::string LeftShortened(std::string_view text, int width);

}  // namespace box
}  // namespace nurv::config
