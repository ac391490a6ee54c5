// The conformance vectors copied into tests/data/vectors (NURV_TEST_DATA): a vector file's JSON, and
// its hex members as bytes. A file that cannot be read or parsed, or a member that is not hex, fails
// the test that asked for it and gives an empty value.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"

namespace nurv::testutil {

inline std::string VectorPath(std::string_view name) {
  return std::string(NURV_TEST_DATA) + "/vectors/" + std::string(name);
}

// The whole file tests/data/vectors/<name>.
inline json::Doc LoadVectors(std::string_view name) {
  const std::string path = VectorPath(name);
  auto text = file::Read(path);
  if (!text) {
    ADD_FAILURE() << path << ": " << text.error().Message();
    return json::Doc();
  }
  json::Doc doc = json::Doc::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    ADD_FAILURE() << path << ": not JSON";
    return json::Doc();
  }
  return doc;
}

inline Bytes HexBytes(const std::string& hex) {
  auto bytes = HexDecode(hex);
  EXPECT_TRUE(bytes.has_value()) << "not hex: " << hex;
  return bytes.value_or(Bytes{});
}

// A member holding hex text.
inline Bytes HexBytes(const json::Doc& member) {
  if (!member.is_string()) {
    ADD_FAILURE() << "not a hex string: " << member.dump();
    return Bytes{};
  }
  return HexBytes(member.get<std::string>());
}

// A member holding exactly N bytes in hex (a seed, a key).
template <size_t N>
std::array<uint8_t, N> HexArray(const json::Doc& member) {
  const Bytes bytes = HexBytes(member);
  std::array<uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(bytes.size(), N), out.begin());
  return out;
}

}  // namespace nurv::testutil
