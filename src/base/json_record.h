// Persisted records, each declared once as a field table that drives both its writer and its reader, so
// the order of the table is the order of the file and a key cannot drift between the two.
//
// A record S declares its table beside its struct, in S's own namespace:
//
//   inline auto RecordTable(std::type_identity<S>) {
//     using enum json::Presence;
//     return json::MakeTable<S>("S", json::F("key", &S::member), json::F("other", &S::other, kOmitEmpty),
//                               json::F("secret", &S::secret, kAlways, json::Secrecy::kSecret));
//   }
//
// Writing (Encode, EncodeValue) walks the table: members in table order, two blanks of indentation, a
// kOmitEmpty member left out while it holds its zero value. Reading (Decode, DecodeFields) follows the
// rules of base/json.h and stops at the first failure. A kSecret member's JSON copy (the Base64 text of a
// key, a list of proofs) is overwritten after encoding and after decoding, whatever the outcome.
//
// Member types: texts, flags, numbers, lists of texts or integers, Bytes (Base64, null when empty),
// std::optional<Bytes> (absent when empty; its errors name the member), other records and lists of
// records, lists of arbitrary JSON values, one arbitrary JSON value (Doc; null is its zero value), and
// objects by text key (std::map<std::string, V> with V a text or a record, written in ascending byte
// order of the keys, which are matched exactly; also the text-to-text pair list, which keeps the file's
// order). Other types plug in by specialising Codec<T> with
//   static Value Write(const T&);
//   static Status Read(const ObjectReader&, std::string_view key, T&);
#pragma once

#include <string.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"

namespace nurv::json {

enum class Presence {
  kAlways,     // written whatever its value
  kOmitEmpty,  // left out while it holds the zero value ("", 0, false, an empty list, no value)
};

enum class Secrecy {
  kPlain,
  kSecret,  // its JSON copy is overwritten after Encode and Decode
};

// One member of a record: S is the record, T the member's type.
template <typename S, typename T>
struct Field {
  std::string_view key;
  T S::*member;
  Presence presence = Presence::kAlways;
  Secrecy secrecy = Secrecy::kPlain;
};

template <typename S, typename T>
constexpr Field<S, T> F(std::string_view key, T S::*member, Presence presence = Presence::kAlways,
                        Secrecy secrecy = Secrecy::kPlain) {
  return {key, member, presence, secrecy};
}

// A record's table: its type name in error texts and its members in file order.
template <typename S, typename... Fs>
struct Table {
  std::string_view type;
  std::tuple<Fs...> fields;
};

template <typename S, typename... Fs>
constexpr Table<S, Fs...> MakeTable(std::string_view type, Fs... fields) {
  return {type, std::tuple<Fs...>(std::move(fields)...)};
}

// A struct with a table.
template <typename S>
concept Record = requires { RecordTable(std::type_identity<S>{}); };

template <Record S>
const auto& TableOf() {
  static const auto table = RecordTable(std::type_identity<S>{});
  return table;
}

// Extension point for member types this header does not know.
template <typename T>
struct Codec;

// Overwrites every string inside a JSON value, then leaves it null.
template <typename J>
void WipeStrings(J& v) {
  if (v.is_string()) {
    auto& s = v.template get_ref<std::string&>();
    s.resize(s.capacity());  // a text shortened earlier still holds its old bytes past its end
    explicit_bzero(s.data(), s.size());
    s.clear();
  } else if (v.is_structured()) {
    for (auto& e : v) WipeStrings(e);
  }
}

// Overwrites the strings of every member of obj whose key matches key under the reading rules.
template <typename J>
void WipeMember(J& obj, std::string_view key) {
  if (!obj.is_object()) return;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) WipeStrings(it.value());
  }
}

// Calls fn(field) for each member of a field tuple in order.
template <typename Tuple, typename Fn>
void ForEachField(const Tuple& fields, Fn&& fn) {
  std::apply([&](const auto&... field) { (fn(field), ...); }, fields);
}

namespace record_detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {
  using Element = T;
};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsTextMap : std::false_type {};
template <typename V>
struct IsTextMap<std::map<std::string, V>> : std::true_type {
  using Element = V;
};

template <typename T>
concept HasCodec = requires { Codec<T>::Write; };

template <typename T>
constexpr bool kRecordList = [] {
  if constexpr (IsVector<T>::value)
    return Record<typename IsVector<T>::Element>;
  else
    return false;
}();

template <typename T>
constexpr bool kIntegerList = [] {
  if constexpr (IsVector<T>::value) {
    using E = typename IsVector<T>::Element;
    return std::is_integral_v<E> && !std::is_same_v<E, bool>;
  } else {
    return false;
  }
}();

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, Doc>)
    return v.is_null();  // an empty list or object is a value
  else if constexpr (IsOptional<T>::value)
    return !v.has_value();
  else if constexpr (requires { v.empty(); })
    return v.empty();
  else if constexpr (requires { v == T{}; })
    return v == T{};
  else
    return false;  // a record without a comparison is always written
}

}  // namespace record_detail

template <Record S>
Value EncodeValue(const S& record);
template <Record S>
Status DecodeFields(const ObjectReader& r, S& record);

// The JSON form of one member value.
template <typename T>
Value ToValue(const T& v) {
  using namespace record_detail;
  if constexpr (HasCodec<T>) {
    return Codec<T>::Write(v);
  } else if constexpr (Record<T>) {
    return EncodeValue(v);
  } else if constexpr (kRecordList<T>) {
    Value a = Value::array();
    for (const auto& e : v) a.push_back(EncodeValue(e));
    return a;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (v.empty()) return nullptr;
    return Base64Encode(v);
  } else if constexpr (std::is_same_v<T, std::optional<Bytes>>) {
    if (!v) return nullptr;
    return Base64Encode(*v);
  } else if constexpr (std::is_same_v<T, std::vector<Doc>>) {
    Value a = Value::array();
    for (const auto& e : v) a.push_back(Value(e));
    return a;
  } else if constexpr (std::is_same_v<T, std::vector<std::pair<std::string, std::string>>>) {
    Value o = Value::object();
    for (const auto& [k, e] : v) o[k] = e;
    return o;
  } else if constexpr (IsTextMap<T>::value) {
    Value o = Value::object();
    for (const auto& [k, e] : v) o[k] = ToValue(e);
    return o;
  } else {
    return Value(v);  // also a Doc, converted to the writer's ordered form
  }
}

// A list of records: null entries read as empty records.
template <Record E>
Status ReadRecordList(const ObjectReader& r, std::string_view key, std::vector<E>& out) {
  const Doc* v = r.Find(key);
  if (!v) return Ok();
  const std::string_view type = TableOf<E>().type;
  if (!v->is_array()) return Fail(r.TypeError(key, *v, "[]" + std::string(type)));
  std::vector<E> items;
  const std::string where = r.where() + "." + std::string(key);
  for (const auto& e : *v) {
    E item;
    if (!e.is_null()) {
      if (!e.is_object()) return Fail(r.TypeError(key, e, type));
      if (auto st = DecodeFields(ObjectReader(e, where), item); !st) return st;
    }
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return Ok();
}

// An object by text key: the keys as they stand, a null record entry read as the empty record.
template <typename V>
Status ReadTextMap(const ObjectReader& r, std::string_view key, std::map<std::string, V>& out) {
  static_assert(Record<V> || std::is_same_v<V, std::string>, "map values are texts or records");
  const Doc* v = r.Find(key);
  if (!v) return Ok();
  std::string type = "string";
  if constexpr (Record<V>) type = std::string(TableOf<V>().type);
  if (!v->is_object()) return Fail(r.TypeError(key, *v, "map[string]" + type));
  std::map<std::string, V> items;
  for (auto it = v->begin(); it != v->end(); ++it) {
    V item;
    if constexpr (Record<V>) {
      if (!it.value().is_null()) {
        if (!it.value().is_object()) return Fail(r.TypeError(key, it.value(), type));
        const std::string where = r.where() + "." + std::string(key) + "[" + it.key() + "]";
        if (auto st = DecodeFields(ObjectReader(it.value(), where), item); !st) return st;
      }
    } else {
      if (!it.value().is_string()) return Fail(r.TypeError(key, it.value(), type));
      item = it.value().template get<std::string>();
    }
    items.insert_or_assign(it.key(), std::move(item));
  }
  out = std::move(items);
  return Ok();
}

// Reads one member value from r; a missing or null member leaves out as it is.
template <typename T>
Status ReadValue(const ObjectReader& r, std::string_view key, T& out) {
  using namespace record_detail;
  if constexpr (HasCodec<T>) {
    return Codec<T>::Read(r, key, out);
  } else if constexpr (Record<T>) {
    const Doc* v = r.Find(key);
    if (!v) return Ok();
    if (!v->is_object()) return Fail(r.TypeError(key, *v, TableOf<T>().type));
    return DecodeFields(ObjectReader(*v, r.where() + "." + std::string(key)), out);
  } else if constexpr (kRecordList<T>) {
    return ReadRecordList(r, key, out);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return r.GetBytes(key, out);
  } else if constexpr (std::is_same_v<T, std::optional<Bytes>>) {
    if (!r.Find(key)) return Ok();
    Bytes raw;
    if (auto st = r.GetBytes(key, raw); !st) return Wrap(std::string(key), st.error());
    out = std::move(raw);
    return Ok();
  } else if constexpr (std::is_same_v<T, std::vector<Doc>>) {
    const Doc* v = r.Find(key);
    if (!v) return Ok();
    if (!v->is_array()) return Fail(r.TypeError(key, *v, "[]interface {}"));
    out.assign(v->begin(), v->end());
    return Ok();
  } else if constexpr (std::is_same_v<T, std::vector<std::pair<std::string, std::string>>>) {
    const Doc* v = r.Find(key);
    if (!v) return Ok();
    if (!v->is_object()) return Fail(r.TypeError(key, *v, "map[string]string"));
    out.clear();
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (!it.value().is_string()) return Fail(r.TypeError(key, it.value(), "string"));
      out.emplace_back(it.key(), it.value().template get<std::string>());
    }
    return Ok();
  } else if constexpr (IsTextMap<T>::value) {
    return ReadTextMap(r, key, out);
  } else if constexpr (std::is_same_v<T, Doc>) {
    if (const Doc* v = r.Find(key)) out = *v;
    return Ok();
  } else if constexpr (kIntegerList<T>) {
    return r.GetIntList(key, out);
  } else {
    return r.Get(key, out);
  }
}

// Writes the members of a field tuple into obj in order, kOmitEmpty members left out at zero.
template <typename S, typename Fields>
void EncodeFields(const S& record, const Fields& fields, Value& obj) {
  ForEachField(fields, [&](const auto& f) {
    const auto& v = record.*f.member;
    if (f.presence == Presence::kOmitEmpty && record_detail::IsEmpty(v)) return;
    obj[std::string(f.key)] = ToValue(v);
  });
}

// Reads the members of a field tuple from r, stopping at the first failure.
template <typename S, typename Fields>
Status DecodeFields(const ObjectReader& r, const Fields& fields, S& record) {
  Status st;
  ForEachField(fields, [&](const auto& f) {
    if (st) st = ReadValue(r, f.key, record.*f.member);
  });
  return st;
}

template <Record S>
Status DecodeFields(const ObjectReader& r, S& record) {
  return DecodeFields(r, TableOf<S>().fields, record);
}

template <Record S>
Value EncodeValue(const S& record) {
  Value obj = Value::object();
  EncodeFields(record, TableOf<S>().fields, obj);
  return obj;
}

// Overwrites, in a JSON object written or read for S, the copies of S's secret members (nested records
// included).
template <Record S, typename J>
void WipeSecrets(J& obj) {
  if (!obj.is_object()) return;
  ForEachField(TableOf<S>().fields, [&](const auto& f) {
    using T = std::remove_cvref_t<decltype(std::declval<S>().*f.member)>;
    if (f.secrecy == Secrecy::kSecret) {
      WipeMember(obj, f.key);
    } else if constexpr (Record<T> || record_detail::kRecordList<T>) {
      for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (!EqualFold(it.key(), f.key)) continue;
        if constexpr (Record<T>) {
          WipeSecrets<T>(it.value());
        } else if (it.value().is_array()) {
          for (auto& e : it.value()) WipeSecrets<typename record_detail::IsVector<T>::Element>(e);
        }
      }
    }
  });
}

// The record's text: two blanks of indentation, no final line feed.
template <Record S>
std::string Encode(const S& record) {
  Value v = EncodeValue(record);
  std::string text = WriteIndented(v);
  WipeSecrets<S>(v);
  return text;
}

// Reads a parsed object into record (null leaves it empty); where names it in error texts. The secret
// members' copies in doc are overwritten on every way out.
template <Record S>
Status DecodeDoc(Doc& doc, std::string_view where, S& record) {
  struct Wiper {
    Doc& d;
    ~Wiper() { WipeSecrets<S>(d); }
  } wiper{doc};
  if (doc.is_null()) return Ok();
  if (!doc.is_object())
    return Fail("json: cannot unmarshal " + TypeName(doc) + " into value of type " +
                std::string(TableOf<S>().type));
  return DecodeFields(ObjectReader(doc, std::string(where)), record);
}

// Parses the text of one object (or null, which gives the empty record). where names the record in error
// texts; by default its type name.
template <Record S>
Result<S> Decode(std::string_view text, std::string_view where = {}) {
  auto doc = Parse(text);
  if (!doc) return Fail(doc.error());
  S record;
  if (auto st = DecodeDoc(*doc, where.empty() ? TableOf<S>().type : where, record); !st) return Fail(st.error());
  return record;
}

}  // namespace nurv::json
