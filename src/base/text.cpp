/*
 * Trims, splits and parses text without changing or copying it: the views returned point into the
 * caller's buffer and last only as long as it does. TrimSpace judges white space by decoded code
 * point, the ASCII helpers by single byte. ParseDecimal accepts no blanks, so callers trim first.
 */
#include "base/text.h"

#include "base/utf8.h"

namespace nurv {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  size_t end = 0;  // end of the last character that is not white space
  bool leading = true;
  // One forward pass finds both ends, since UTF-8 is decoded from the lead byte: " a b " gives
  // begin 1 and end 4, so "a b".
  for (size_t pos = 0; pos < s.size();) {
    size_t width = 1;
    const char32_t r = utf8::Decode(s, pos, width);
    if (!IsSpaceRune(r)) {
      if (leading) begin = pos;
      leading = false;
      end = pos + width;
    }
    pos += width;
  }
  if (leading) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

std::string_view TrimAsciiSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> AsciiFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsAsciiSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsAsciiSpace(s[i])) ++i;
    // After trailing blanks the run is empty, so no empty field is added.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

Result<int64_t> ParseDecimal(std::string_view text, int64_t min, int64_t max, PlusSign plus) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '-' || (digits[0] == '+' && plus == PlusSign::kAccepted))) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Fail("invalid syntax");
  uint64_t value = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : digits) {
    if (c < '0' || c > '9') return Fail("invalid syntax");
    const auto d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so value never passes limit: at 922337203685477580 a positive
    // number can still take 7, but not 8.
    if (value > (limit - d) / 10) return Fail("value out of range");
    value = value * 10 + d;
  }
  int64_t v = static_cast<int64_t>(value);
  // 2^63 has no positive int64_t counterpart, so the minimum is not reached by negation.
  if (negative) v = value == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min() : -v;
  if (v < min || v > max) return Fail("value out of range");
  return v;
}

}  // namespace nurv
