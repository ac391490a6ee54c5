// UTF-8 decoding shared by the JSON writer and the display-width rules.
#pragma once

#include <cstddef>
#include <string_view>

namespace nurv::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at text[i] and sets len to its byte length. An invalid, overlong, surrogate
// or truncated sequence yields kReplacement with len 1.
char32_t Decode(std::string_view text, size_t i, size_t& len);

}  // namespace nurv::utf8
