/*
 * Decodes one code point from the lead byte's bit pattern; since len stays 1 on failure, a caller
 * stepping by len resumes at the very next byte. The index i must be below text.size().
 */
#include "base/utf8.h"

namespace nurv::utf8 {

char32_t Decode(std::string_view text, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  size_t n;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return kReplacement;
  }
  if (i + n > text.size()) return kReplacement;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return kReplacement;
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  // Overlong forms are refused here: C0 80 decodes to 0, below 0x80.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return kReplacement;
  len = n;
  return cp;
}

}  // namespace nurv::utf8
