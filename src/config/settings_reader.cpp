// Reading a settings file: the reading rules of base/json for each member, walked through the field
// table, the first failure ending the parse.

#include <algorithm>

#include "config/settings.h"
#include "config/settings_fields.h"

namespace nurv::config {
namespace {

using json::Doc;
using json::ObjectReader;

// A list of integers; null elements read as 0.
Status ReadMember(const ObjectReader& r, std::string_view key, std::vector<int64_t>& out) {
  return r.GetIntList(key, out);
}

// A list of arbitrary JSON values, kept as they were read.
Status ReadMember(const ObjectReader& r, std::string_view key, std::vector<Doc>& out) {
  const Doc* v = r.Find(key);
  if (!v) return Ok();
  if (!v->is_array()) return Fail(r.TypeError(key, *v, "[]interface {}"));
  out.assign(v->begin(), v->end());
  return Ok();
}

// An object of texts (user index -> account name), ordered by index as a number.
Status ReadMember(const ObjectReader& r, std::string_view key, std::vector<std::pair<std::string, std::string>>& out) {
  const Doc* v = r.Find(key);
  if (!v) return Ok();
  if (!v->is_object()) return Fail(r.TypeError(key, *v, "map[string]string"));
  out.clear();
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string()) return Fail(r.TypeError(key, it.value(), "string"));
    out.emplace_back(it.key(), it.value().get<std::string>());
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
  });
  return Ok();
}

// Texts, flags, integers and lists of texts: the reader's own rules.
template <typename T>
Status ReadMember(const ObjectReader& r, std::string_view key, T& out) {
  return r.Get(key, out);
}

// Reads the members of a field tuple from r into record, stopping at the first failure.
template <typename Record, typename Fields>
Status ReadFields(const ObjectReader& r, const Fields& fields, Record& record) {
  Status st;
  fields::ForEachField(fields, [&](const auto& f) {
    if (st) st = ReadMember(r, f.key, record.*f.member);
  });
  return st;
}

}  // namespace

Result<Settings> ParseSettings(std::string_view text) {
  auto doc = json::ParseObject(text, "settings.Settings");
  if (!doc) return Fail(doc.error());
  Settings s;
  if (doc->is_null()) return s;
  ObjectReader root(*doc, "settings");
  Status st;
  fields::ForEachSection([&](const auto& section) {
    if (!st) return;
    const Doc* v = root.Find(section.key);
    if (!v) return;  // missing or null: the section keeps its zero values
    if (!v->is_object()) {
      st = Fail(root.TypeError(section.key, *v, section.type));
      return;
    }
    st = ReadFields(ObjectReader(*v, "settings." + std::string(section.key)), section.fields,
                    s.*section.member);
  });
  if (st) st = ReadFields(root, fields::TopLevel(), s);
  if (!st) return Fail(st.error());
  return s;
}

}  // namespace nurv::config
