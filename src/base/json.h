// JSON: our own writer for byte-exact records, and the reading rules of every persisted record.
//
// Writing: members keep insertion order (nlohmann::ordered_json); strings are UTF-8 with the escapes
// \" \\ \b \f \n \r \t, other control bytes as \u00xx, "<" ">" "&" as \u003c \u003e \u0026, U+2028 and
// U+2029 as \u2028 \u2029, and invalid UTF-8 replaced by U+FFFD. Indented output uses two blanks per
// level and writes empty objects and arrays as {} and [].
//
// Reading: keys are matched without regard to letter case (an exact match wins), unknown keys are
// ignored, missing keys (and null values) leave the member at its zero value, and a value of the wrong
// JSON type fails with "json: cannot unmarshal <json type> into field <path> of type <type>".
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace nurv::json {

using Value = nlohmann::ordered_json;  // for writing: keeps member order
using Doc = nlohmann::json;            // for reading

// Two blanks per level, no final line feed.
std::string WriteIndented(const Value& v);
// No blanks or line breaks.
std::string WriteCompact(const Value& v);
// One string in quotes with the escapes above.
std::string Quote(std::string_view s);

// Parses text; errors read "invalid character 'x' ..." style as nlohmann reports them, prefixed "json: ".
Result<Doc> Parse(std::string_view text);
// Parses text that holds one object, or null (which the caller reads as all defaults); any other type
// fails as "json: cannot unmarshal <type> into value of type <type_name>".
Result<Doc> ParseObject(std::string_view text, std::string_view type_name);

// Key comparison of the reading rules: equal after ASCII upper case is folded to lower case.
bool EqualFold(std::string_view a, std::string_view b);

// The JSON type name used in error texts: "string", "number", "bool", "array", "object", "null".
std::string TypeName(const Doc& v);

// Reads the members of one JSON object under the rules above. `where` names the record in error texts
// ("settings.server").
class ObjectReader {
 public:
  ObjectReader(const Doc& obj, std::string where) : obj_(obj), where_(std::move(where)) {}

  // The member for key, case-insensitively; nullptr when missing or null.
  const Doc* Find(std::string_view key) const;

  Status Get(std::string_view key, std::string& out) const;
  Status Get(std::string_view key, bool& out) const;
  Status Get(std::string_view key, double& out) const;
  Status Get(std::string_view key, std::vector<std::string>& out) const;
  // Base64 text (or null, which leaves out empty).
  Status GetBytes(std::string_view key, Bytes& out) const;

  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Status Get(std::string_view key, T& out)
  const {
    const Doc* v = Find(key);
    if (!v) return Ok();
    int64_t lo = static_cast<int64_t>(std::numeric_limits<T>::min());
    uint64_t hi = static_cast<uint64_t>(std::numeric_limits<T>::max());
    auto r = GetInteger(key, *v, lo, hi, TypeNameOf<T>());
    if (!r) return Fail(r.error());
    out = static_cast<T>(*r);
    return Ok();
  }

  // A list of integers that fit T; a null entry reads as 0, anything else fails as "int".
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Status
      GetIntList(std::string_view key, std::vector<T>& out)
  const {
    const Doc* v = Find(key);
    if (!v) return Ok();
    if (!v->is_array()) return Fail(TypeError(key, *v, "[]int"));
    int64_t lo = static_cast<int64_t>(std::numeric_limits<T>::min());
    uint64_t hi = static_cast<uint64_t>(std::numeric_limits<T>::max());
    std::vector<T> items;
    for (const auto& e : *v) {
      if (e.is_null()) {
        items.push_back(0);
        continue;
      }
      auto r = GetInteger(key, e, lo, hi, "int");
      if (!r) return Fail(r.error());
      items.push_back(static_cast<T>(*r));
    }
    out = std::move(items);
    return Ok();
  }

  // An error for a member whose JSON type does not fit.
  Error TypeError(std::string_view key, const Doc& v, std::string_view want) const;
  const std::string& where() const { return where_; }
  const Doc& object() const { return obj_; }

 private:
  template <typename T>
  static constexpr const char* TypeNameOf() {
    if constexpr (std::is_same_v<T, uint8_t>)
      return "uint8";
    else if constexpr (std::is_same_v<T, uint16_t>)
      return "uint16";
    else if constexpr (std::is_same_v<T, uint32_t>)
      return "uint32";
    else if constexpr (std::is_same_v<T, uint64_t>)
      return "uint64";
    else if constexpr (std::is_same_v<T, int64_t>)
      return "int64";
    else if constexpr (std::is_same_v<T, int32_t>)
      return "int";
    else
      return "int";
  }
  // Integral value within [lo, hi]; a fraction, a text or an out-of-range number fails.
  Result<int64_t> GetInteger(std::string_view key, const Doc& v, int64_t lo, uint64_t hi,
                             std::string_view type) const;

  const Doc& obj_;
  std::string where_;
};

}  // namespace nurv::json
