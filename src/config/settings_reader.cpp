// Reading a settings file: the reading rules of base/json for each member, walked through the field
// table, the first failure ending the parse.

#include <algorithm>

#include "base/json_record.h"
#include "config/settings.h"
#include "config/settings_fields.h"

namespace nurv::config {

Result<Settings> ParseSettings(std::string_view text) {
  auto doc = json::ParseObject(text, "settings.Settings");
  if (!doc) return Fail(doc.error());
  Settings s;
  if (doc->is_null()) return s;
  json::ObjectReader root(*doc, "settings");
  Status st;
  fields::ForEachSection([&](const auto& section) {
    if (!st) return;
    const json::Doc* v = root.Find(section.key);
    if (!v) return;  // missing or null: the section keeps its zero values
    if (!v->is_object()) {
      st = Fail(root.TypeError(section.key, *v, section.type));
      return;
    }
    st = json::DecodeFields(json::ObjectReader(*v, "settings." + std::string(section.key)), section.fields,
                            s.*section.member);
  });
  if (st) st = json::DecodeFields(root, fields::TopLevel(), s);
  if (!st) return Fail(st.error());
  // User index -> account name, ordered by the index as a number.
  std::stable_sort(s.auth.accounts.begin(), s.auth.accounts.end(), [](const auto& a, const auto& b) {
    return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
  });
  return s;
}

}  // namespace nurv::config
