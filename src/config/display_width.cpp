/*
 * Measures UTF-8 text in terminal columns and builds box lines from the result. The line builders
 * turn the measured width into blank counts, and Blanks stops these at zero, so oversized text
 * widens its line instead of failing.
 */
#include "config/display_width.h"

#include "base/utf8.h"

#include <algorithm>
#include <cstdint>

namespace nurv::config {
namespace {

using utf8::Decode;

std::string Repeat(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out.append(piece);
  return out;
}

std::string Blanks(int count) { return std::string(static_cast<size_t>(std::max(count, 0)), ' '); }

std::string Rule(std::string_view left, std::string_view right, int width) {
  std::string out(left);
  out += Repeat("━", width - 2);
  out.append(right);
  return out;
}

// Longest prefix of text of at most max_bytes bytes that does not end inside a character.
std::string_view CutAtBoundary(std::string_view text, size_t max_bytes) {
  size_t end = 0;
  while (end < text.size()) {
    size_t len;
    Decode(text, end, len);
    // A character is kept whole or dropped: with max_bytes 3, "a━" (1 + 3 bytes) is cut to "a".
    if (end + len > max_bytes) break;
    end += len;
  }
  return text.substr(0, end);
}

}  // namespace

int CodePointWidth(char32_t cp) {
  if (cp == 0x23F0 || cp == 0x26A0 || cp == 0x26A1) return 2;
  if ((cp >= 0x1F300 && cp <= 0x1F64F) || (cp >= 0x1F680 && cp <= 0x1F6FF) ||
      (cp >= 0x1F900 && cp <= 0x1F9FF))
    return 2;
  return 1;
}

int DisplayWidth(std::string_view text) {
  int width = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len;
    width += CodePointWidth(Decode(text, i, len));
    i += len;
  }
  return width;
}

namespace box {

std::string Top(int width) { return Rule("┏", "┓", width); }
std::string Separator(int width) { return Rule("┣", "┫", width); }
std::string Bottom(int width) { return Rule("┗", "┛", width); }
std::string Empty(int width) { return "┃" + Blanks(width - 2) + "┃"; }

std::string Centred(std::string_view text, int width) {
  int w = DisplayWidth(text);
  // For width 20 and a text of 3 columns, left is 7 and right is 8: an odd blank goes to the
  // right.
  int left = (width - w - 2) / 2;  // C++ division rounds toward zero
  int right = width - w - left - 2;
  std::string out = "┃" + Blanks(left);
  out.append(text);
  out += Blanks(right) + "┃";
  return out;
}

std::string Left(std::string_view text, int width) {
  std::string out = "┃ ";
  out.append(text);
  out += Blanks(width - DisplayWidth(text) - 4) + " ┃";
  return out;
}

std::string LeftShortened(std::string_view text, int width) {
  if (width - DisplayWidth(text) - 4 >= 0) return Left(text, width);
  // At width 78 the cut keeps at most 68 bytes. No code point takes more columns than it has
  // bytes, so with "..." the text fills at most 71 of the 74 columns Left has for it.
  std::string cut(CutAtBoundary(text, static_cast<size_t>(std::max(width - 10, 0))));
  cut += "...";
  return Left(cut, width);
}

}  // namespace box
}  // namespace nurv::config
