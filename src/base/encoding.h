// Hex and standard Base64 (RFC 4648, with padding).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nurv {

using Bytes = std::vector<uint8_t>;

std::string HexEncode(std::span<const uint8_t> data);
inline std::string HexEncode(std::string_view data) {
  return HexEncode(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}
// Accepts upper and lower case; fails on odd length or a non-hex character.
Result<Bytes> HexDecode(std::string_view text);

std::string Base64Encode(std::span<const uint8_t> data);
// Strict standard Base64 with padding; fails with "illegal base64 data at input byte N".
Result<Bytes> Base64Decode(std::string_view text);

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace nurv
