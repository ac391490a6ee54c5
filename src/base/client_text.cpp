/*
 * Shortens text to a byte limit without splitting a character and, in ClientText, also escapes
 * control characters and invalid bytes. The limit applies to the input kept: escapes and the
 * truncation marker come on top, so a result can be longer than max.
 */
#include "base/client_text.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace nurv {
namespace {

// The length of the longest prefix of text of at most max bytes that ends on a character boundary
// (an invalid byte counts as a character of its own).
size_t CutAt(std::string_view text, size_t max) {
  size_t i = 0;
  while (i < text.size()) {
    size_t len = 1;
    utf8::Decode(text, i, len);
    // With max 2, "aé" (3 bytes) is cut to "a", as the second character would end at byte 3.
    if (i + len > max) break;
    i += len;
  }
  return i;
}

}  // namespace

std::string CapText(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  std::string out(text.substr(0, CutAt(text, max)));
  out += fmt::format("...[truncated, {} bytes]", text.size());
  return out;
}

std::string ClientText(std::string_view text, size_t max) {
  const bool cut = text.size() > max;
  std::string_view kept = cut ? text.substr(0, CutAt(text, max)) : text;
  std::string out;
  out.reserve(kept.size() + 8);
  for (size_t i = 0; i < kept.size();) {
    size_t len = 1;
    char32_t r = utf8::Decode(kept, i, len);
    // A replacement character really present in the text is three bytes long, so a length of 1
    // marks a byte that did not decode.
    const bool invalid = r == utf8::kReplacement && len == 1 && static_cast<unsigned char>(kept[i]) >= 0x80;
    if (invalid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(kept[i]));
    } else if (r == '\\') {
      // Doubled so that a backslash followed by "n" in the text differs from an escaped line feed.
      out += "\\\\";
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r == 0x1B) {
      out += "\\e";
    } else if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if ((r >= 0x80 && r <= 0x9F) || r == 0x2028 || r == 0x2029) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out.append(kept.substr(i, len));
    }
    i += len;
  }
  if (cut) out += fmt::format("...[truncated, {} bytes]", text.size());
  return out;
}

}  // namespace nurv
