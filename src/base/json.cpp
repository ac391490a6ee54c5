#include "base/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/utf8.h"

namespace nurv::json {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Len(std::string_view s, size_t i) {
  // A genuine U+FFFD in the text decodes to the same code point but takes three bytes, so only the
  // length of 1 marks a bad sequence.
  size_t len = 0;
  char32_t cp = utf8::Decode(s, i, len);
  return cp == utf8::kReplacement && len == 1 ? 0 : len;
}

// The index stands at the start of a character on each pass: ASCII moves it by one byte, a valid
// longer sequence by its whole length.
void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      // Only one byte is skipped, so the next one is tried as the start of a new sequence and
      // valid text after a bad byte survives.
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. Testing n == 3 first keeps the reads
    // at i + 1 and i + 2 inside the string.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

// Shortest round-trip float text, in fixed notation unless the exponent is below -6 or at least 21.
void AppendFloat(std::string& out, double d) {
  // JSON has no spelling for NaN or infinity.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Ample for both notations: fixed text has at most 21 digits before the point, or a sign, "0.",
  // five zeros and about 17 digits.
  char buf[64];
  double a = std::fabs(d);
  // Zero is excluded by hand, since it is below 1e-6 and would otherwise come out with an
  // exponent.
  std::chars_format f =
      (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific : std::chars_format::fixed;
  auto r = std::to_chars(buf, buf + sizeof buf, d, f);
  std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
  // The exponent has at least two digits ("1e-07", "1e+21"), as the reference writer prints it.
  size_t e = f == std::chars_format::scientific ? t.find('e') : std::string_view::npos;
  // Three characters from the "e" on mean a sign and a single digit: "1e-7" is split after the
  // sign and becomes "1e-07".
  if (e != std::string_view::npos && t.size() - e == 3) {
    out.append(t.substr(0, e + 2));
    out.push_back('0');
    out.append(t.substr(e + 2));
  } else {
    out.append(t);
  }
}

// depth is the level of v itself: its children go one level deeper and its closing bracket returns
// to depth. With indent 2 and depth 1, elements get four blanks and the bracket two.
void Write(std::string& out, const Value& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent == 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(d * indent), ' ');
  };
  switch (v.type()) {
    case Value::value_t::null:
      out += "null";
      break;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    // Kept apart from the signed case because values above the int64_t maximum would print as
    // negative numbers there.
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case Value::value_t::number_float:
      AppendFloat(out, v.get<double>());
      break;
    case Value::value_t::string:
      AppendQuoted(out, v.get_ref<const std::string&>());
      break;
    case Value::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        Write(out, e, indent, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      break;
    }
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        AppendQuoted(out, it.key());
        out += indent ? ": " : ":";
        Write(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      break;
    }
    // Binary and discarded values have no JSON text of their own.
    default:
      out += "null";
      break;
  }
}


// The reference reader refuses documents nested deeper than this. Deeper ones would also exhaust the
// stack in the recursive copies of a document and in the writer.
constexpr int kMaxDepth = 10000;

// Counts open brackets without checking that they pair up, which is left to the parser. Brackets
// inside strings do not count, and the escape flag keeps \" from ending a string. Depth 10000
// passes; the next opening bracket fails.
bool TooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

// Folds ASCII letters only, independent of the locale; bytes of other characters must match
// exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string WriteIndented(const Value& v) {
  std::string out;
  Write(out, v, 2, 0);
  return out;
}

std::string WriteCompact(const Value& v) {
  std::string out;
  Write(out, v, 0, 0);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

Result<Doc> Parse(std::string_view text) {
  // Has to come before parsing, so that no over-deep document is ever built.
  if (TooDeep(text)) return Fail("json: exceeded max depth");
  Doc d = Doc::parse(text, nullptr, /*allow_exceptions=*/false);
  if (d.is_discarded()) {
    // Ask again with exceptions only to obtain the reader's description of the fault.
    try {
      Doc again = Doc::parse(text);
      (void)again;
    } catch (const Doc::exception& e) {  // parse_error, and out_of_range for a number like 1e400
      std::string what = e.what();
      // Drops the library's bracketed exception id in front of "parse error". An out_of_range text
      // lacks that phrase and is kept whole.
      auto pos = what.find("parse error");
      return Fail("json: " + (pos == std::string::npos ? what : what.substr(pos)));
    }
    return Fail("json: invalid document");
  }
  return d;
}

Result<Doc> ParseObject(std::string_view text, std::string_view type_name) {
  auto doc = Parse(text);
  if (!doc) return Fail(doc.error());
  // Null is let through because Find treats anything but an object as having no members, so every
  // getter then keeps its default.
  if (!doc->is_null() && !doc->is_object())
    return Fail("json: cannot unmarshal " + TypeName(*doc) + " into value of type " + std::string(type_name));
  return doc;
}

std::string TypeName(const Doc& v) {
  switch (v.type()) {
    case Doc::value_t::null:
      return "null";
    case Doc::value_t::boolean:
      return "bool";
    case Doc::value_t::number_integer:
    case Doc::value_t::number_unsigned:
    case Doc::value_t::number_float:
      return "number";
    case Doc::value_t::string:
      return "string";
    case Doc::value_t::array:
      return "array";
    case Doc::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// An exact match ends the search; until then the first case-insensitive match is remembered. Doc
// iterates in sorted key order, so for "name" a document with "Name" and "NAME" yields "NAME". The
// pointer refers into the document and is good only while that lives unchanged.
const Doc* ObjectReader::Find(std::string_view key) const {
  if (!obj_.is_object()) return nullptr;
  const Doc* folded = nullptr;
  for (auto it = obj_.begin(); it != obj_.end(); ++it) {
    if (it.key() == key) {
      folded = &it.value();
      break;
    }
    if (!folded && EqualFold(it.key(), key)) folded = &it.value();
  }
  // Null is tested after the choice, so an exact key holding null hides a differently cased key
  // that has a value.
  if (folded && folded->is_null()) return nullptr;
  return folded;
}

Error ObjectReader::TypeError(std::string_view key, const Doc& v, std::string_view want) const {
  std::string got = TypeName(v);
  // Numbers show their value as well, as in "number 300", since the range is often what failed.
  if (v.is_number()) got = "number " + v.dump();
  return Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", got, where_, key, want));
}

Status ObjectReader::Get(std::string_view key, std::string& out) const {
  const Doc* v = Find(key);
  if (!v) return Ok();
  if (!v->is_string()) return Fail(TypeError(key, *v, "string"));
  out = v->get<std::string>();
  return Ok();
}

Status ObjectReader::Get(std::string_view key, bool& out) const {
  const Doc* v = Find(key);
  if (!v) return Ok();
  if (!v->is_boolean()) return Fail(TypeError(key, *v, "bool"));
  out = v->get<bool>();
  return Ok();
}

Status ObjectReader::Get(std::string_view key, double& out) const {
  const Doc* v = Find(key);
  if (!v) return Ok();
  if (!v->is_number()) return Fail(TypeError(key, *v, "float64"));
  // Integers are accepted too; beyond 2^53 they may be rounded.
  out = v->get<double>();
  return Ok();
}

Status ObjectReader::Get(std::string_view key, std::vector<std::string>& out) const {
  const Doc* v = Find(key);
  if (!v) return Ok();
  if (!v->is_array()) return Fail(TypeError(key, *v, "[]string"));
  // Collected aside so that a bad entry halfway through leaves out untouched. Null entries become
  // empty strings and keep their position.
  std::vector<std::string> items;
  for (const auto& e : *v) {
    if (e.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!e.is_string()) return Fail(TypeError(key, e, "string"));
    items.push_back(e.get<std::string>());
  }
  out = std::move(items);
  return Ok();
}

Status ObjectReader::GetBytes(std::string_view key, Bytes& out) const {
  const Doc* v = Find(key);
  if (!v) return Ok();
  if (!v->is_string()) return Fail(TypeError(key, *v, "[]uint8"));
  auto r = Base64Decode(v->get_ref<const std::string&>());
  // The decoder's error is passed on as it is, without the field path that TypeError adds.
  if (!r) return Fail(r.error());
  out = std::move(*r);
  return Ok();
}

Result<int64_t> ObjectReader::GetInteger(std::string_view key, const Doc& v, int64_t lo, uint64_t hi,
                                         std::string_view type) const {
  // The parser stores non-negative integers as unsigned, so most values take this branch. For a
  // uint64_t member, values above the int64_t maximum wrap to negative in the cast, and the
  // caller's cast back to T restores them: 18446744073709551615 travels as -1.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > hi) return Fail(TypeError(key, v, type));
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    // The i > 0 test keeps negative values out of the unsigned comparison, where -5 would look
    // larger than any hi. For a uint8_t member, -1 fails against lo, which is 0.
    if (i < lo || (i > 0 && static_cast<uint64_t>(i) > hi)) return Fail(TypeError(key, v, type));
    return i;
  }
  // A fraction or exponent form ("1.0", "1e3") does not fit an integer member.
  return Fail(TypeError(key, v, type));
}

}  // namespace nurv::json
