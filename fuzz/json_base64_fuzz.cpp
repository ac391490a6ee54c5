// The shared readers of every persisted record: json::Parse with the ObjectReader getters, and the
// Base64 and hex codecs. The whole input goes to each of them.
//
// Checks: a parsed document written back (compact and indented) parses to an equal document; a getter
// that succeeds gives the member's value, within its type's range; Base64Decode and HexDecode agree with
// the encoders both ways.
#include <cmath>
#include <limits>

#include "base/encoding.h"
#include "base/json.h"
#include "fuzz_util.h"

namespace nurv::fuzz {
namespace {

using json::Doc;

template <typename T>
void CheckInteger(const json::ObjectReader& r, std::string_view key) {
  T out{};
  auto st = r.Get(key, out);
  const Doc* v = r.Find(key);
  if (!st) {
    NURV_FUZZ_CHECK(v != nullptr, "a missing member cannot fail");
    return;
  }
  if (!v) {
    NURV_FUZZ_CHECK(out == T{}, "a missing member leaves the value");
    return;
  }
  NURV_FUZZ_CHECK(v->is_number_integer(), "an integer read from a non-integer");
  if (v->is_number_unsigned()) {
    NURV_FUZZ_CHECK(static_cast<uint64_t>(out) == v->get<uint64_t>(), "integer value");
  } else {
    NURV_FUZZ_CHECK(static_cast<int64_t>(out) == v->get<int64_t>(), "integer value");
  }
}

void CheckGetters(const Doc& obj, std::string_view key) {
  const json::ObjectReader r(obj, "fuzz");
  const Doc* v = r.Find(key);
  NURV_FUZZ_CHECK(v == nullptr || !v->is_null(), "Find returns null members");

  std::string s;
  auto st = r.Get(key, s);
  NURV_FUZZ_CHECK(st.has_value() == (v == nullptr || v->is_string()), "string getter");
  bool b = false;
  st = r.Get(key, b);
  NURV_FUZZ_CHECK(st.has_value() == (v == nullptr || v->is_boolean()), "bool getter");
  double d = 0;
  st = r.Get(key, d);
  NURV_FUZZ_CHECK(st.has_value() == (v == nullptr || v->is_number()), "float getter");
  std::vector<std::string> list;
  (void)r.Get(key, list);
  Bytes bytes;
  if (r.GetBytes(key, bytes) && v) {
    NURV_FUZZ_CHECK(Base64Encode(bytes).size() == v->get_ref<const std::string&>().size(), "bytes getter");
  }

  CheckInteger<uint8_t>(r, key);
  CheckInteger<uint16_t>(r, key);
  CheckInteger<uint32_t>(r, key);
  CheckInteger<uint64_t>(r, key);
  CheckInteger<int32_t>(r, key);
  CheckInteger<int64_t>(r, key);
}

void CheckJson(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) {
    NURV_FUZZ_CHECK(doc.error().Message().starts_with("json: "), doc.error().Message());
    return;
  }
  (void)json::TypeName(*doc);
  const json::Value value(*doc);
  for (const std::string& written : {json::WriteCompact(value), json::WriteIndented(value)}) {
    auto back = json::Parse(written);
    NURV_FUZZ_CHECK(back.has_value(), back.error().Message() + "\n" + written);
    NURV_FUZZ_CHECK(*back == *doc, written);
  }
  if (!doc->is_object()) return;
  // Keys the fuzzer wrote (in their own case and folded) and one that is missing.
  CheckGetters(*doc, "missing member");
  int n = 0;
  for (auto it = doc->begin(); it != doc->end() && n < 8; ++it, ++n) {
    CheckGetters(*doc, it.key());
    std::string upper = it.key();
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    CheckGetters(*doc, upper);
  }
}

void CheckCodecs(std::span<const uint8_t> raw, std::string_view text) {
  // Encoders into decoders: the exact bytes back.
  auto b64 = Base64Decode(Base64Encode(raw));
  NURV_FUZZ_CHECK(b64.has_value() && std::equal(b64->begin(), b64->end(), raw.begin(), raw.end()), "base64");
  auto hex = HexDecode(HexEncode(raw));
  NURV_FUZZ_CHECK(hex.has_value() && std::equal(hex->begin(), hex->end(), raw.begin(), raw.end()), "hex");

  // Decoders into encoders. Base64 ignores the unused low bits of a final group, so only the decoded
  // bytes are stable; hex gives the text back in lower case.
  if (auto decoded = Base64Decode(text)) {
    const std::string again = Base64Encode(*decoded);
    NURV_FUZZ_CHECK(again.size() == text.size(), "base64 length");
    auto twice = Base64Decode(again);
    NURV_FUZZ_CHECK(twice.has_value() && *twice == *decoded, "base64 round trip");
  } else {
    NURV_FUZZ_CHECK(decoded.error().Message().starts_with("illegal base64 data at input byte "),
                    decoded.error().Message());
  }
  if (auto decoded = HexDecode(text)) {
    std::string lower(text);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    NURV_FUZZ_CHECK(HexEncode(*decoded) == lower, "hex round trip");
  }
}

}  // namespace
}  // namespace nurv::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nurv::fuzz::SilenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = nurv::fuzz::AsText(data, size);
  nurv::fuzz::CheckJson(text);
  nurv::fuzz::CheckCodecs(std::span(data, size), text);
  return 0;
}
