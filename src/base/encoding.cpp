/*
 * Converts raw bytes to hex or Base64 text and back. The encoders cannot fail and reserve their
 * exact output size first. The decoders map characters through HexValue or B64Value, where -1
 * means outside the alphabet, and stop at the first bad one with an error instead of partial
 * output.
 */
#include "base/encoding.h"

#include <fmt/format.h>

namespace nurv {
namespace {
// The hex digit of n < 16, computed rather than looked up, so that encoding a secret (a key, a proof
// the server expects) uses no memory index taken from it: '0' + n, and 39 more from 'a' on.
constexpr char HexDigit(unsigned n) { return static_cast<char>('0' + n + (39u & (0u - ((9u - n) >> 31)))); }
// Checks both ends of the two digit ranges at compile time. For n = 10, 9u - n wraps round, its
// top bit makes the mask all ones, and '0' + 10 + 39 gives 'a'.
static_assert(HexDigit(0) == '0' && HexDigit(9) == '9' && HexDigit(10) == 'a' && HexDigit(15) == 'f');
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string HexEncode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(HexDigit(b >> 4));
    out.push_back(HexDigit(b & 15u));
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // The high digit is blamed first when both are bad; the message gives the byte's value, not
      // its position.
      size_t bad = hi < 0 ? 2 * i : 2 * i + 1;
      return Fail(fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned char>(text[bad])));
    }
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string Base64Encode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out.push_back(kB64[v >> 18 & 63]);
    out.push_back(kB64[v >> 12 & 63]);
    out.push_back(kB64[v >> 6 & 63]);
    out.push_back(kB64[v & 63]);
  }
  size_t rest = data.size() - i;
  // One byte 0xFF gives v = 0xFF0000, so the sextets 63 and 48 and the text "/w==".
  if (rest == 1) {
    uint32_t v = data[i] << 16;
    out.push_back(kB64[v >> 18 & 63]);
    out.push_back(kB64[v >> 12 & 63]);
    out.append("==");
  } else if (rest == 2) {
    uint32_t v = data[i] << 16 | data[i + 1] << 8;
    out.push_back(kB64[v >> 18 & 63]);
    out.push_back(kB64[v >> 12 & 63]);
    out.push_back(kB64[v >> 6 & 63]);
    out.push_back('=');
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view text) {
  auto bad = [](size_t at) { return Fail(fmt::format("illegal base64 data at input byte {}", at)); };
  // Blames the start of the incomplete last group: 6 characters give byte 4.
  if (text.size() % 4 != 0) return bad(text.size() / 4 * 4);
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding counts only in the last two places of the last group; elsewhere '=' goes on to the
      // checks below and fails.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        if (j == 2 && text[i + 3] != '=') return bad(i + 2);
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return bad(i + j);
      v[j] = B64Value(c);
      if (v[j] < 0) return bad(i + j);
    }
    uint32_t w = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    out.push_back(static_cast<uint8_t>(w >> 16));
    // Each '=' takes one byte off the group: "/w==" has pad 2 and yields only 0xFF.
    if (pad < 2) out.push_back(static_cast<uint8_t>(w >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(w));
  }
  return out;
}

}  // namespace nurv
