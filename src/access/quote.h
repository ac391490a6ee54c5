// Double- and single-quoted text with backslash escapes, as log lines and validation messages show
// outside input: printable characters stay, everything else becomes \n, \xNN, \uNNNN and the like.
#pragma once

#include <string>
#include <string_view>

namespace nurv::access {

// Decodes one UTF-8 character at the start of text. An invalid or truncated sequence, an overlong form,
// a surrogate or a code above U+10FFFF decodes as U+FFFD with width 1. text must not be empty.
struct DecodedRune {
  char32_t rune;
  size_t width;
};
DecodedRune DecodeRune(std::string_view text);

// Appends the UTF-8 encoding of r (U+FFFD for a code that is not a valid character).
void AppendRune(std::string& out, char32_t r);

// True for letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool IsPrintableRune(char32_t r);

// "text" with escapes; invalid UTF-8 bytes show as \xNN.
std::string QuoteText(std::string_view text);
// 'c' with escapes.
std::string QuoteRune(char32_t r);

}  // namespace nurv::access
