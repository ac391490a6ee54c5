// Text helpers for outside input, which may hold any bytes.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nurv {

// White space as Unicode defines it: the ASCII blanks, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsSpaceRune(char32_t r);

// s without leading and trailing white space (IsSpaceRune), read as UTF-8; bytes that are not valid
// UTF-8 count as text.
std::string_view TrimSpace(std::string_view s);

// The ASCII blanks: space, tab, line feed, carriage return, vertical tab and form feed.
inline bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// s without leading and trailing ASCII blanks.
std::string_view TrimAsciiSpace(std::string_view s);

// The runs of s between ASCII blanks, as views into s.
std::vector<std::string_view> AsciiFields(std::string_view s);

// Whether ParseDecimal takes a leading '+' ('-' it always takes; a range from zero up refuses it anyway).
enum class PlusSign { kRefused, kAccepted };

// A whole decimal number: an optional sign, at least one digit (leading zeros are fine) and nothing
// else; the one rule for every count, index, size and port read from text. Errors: "invalid syntax";
// "value out of range" when it does not fit 64 bits or lies outside [min, max].
Result<int64_t> ParseDecimal(std::string_view text, int64_t min = std::numeric_limits<int64_t>::min(),
                             int64_t max = std::numeric_limits<int64_t>::max(),
                             PlusSign plus = PlusSign::kAccepted);

}  // namespace nurv
