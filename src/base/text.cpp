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

}  // namespace nurv
