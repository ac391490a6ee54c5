// Reading a settings file: the reading rules of base/json for each member, walked through the field
// table, the first failure ending the parse.

#include <algorithm>

#include "base/json_record.h"
#include "config/settings.h"
#include "config/settings_fields.h"

namespace nurv::config {
namespace {

// One section of root into out; missing or null, it keeps its zero values.
template <typename Section, typename S>
Status DecodeSection(const json::ObjectReader& root, const Section& section, S& out) {
  const json::Doc* v = root.Find(section.key);
  if (!v) return Ok();
  if (!v->is_object()) return Fail(root.TypeError(section.key, *v, section.type));
  return json::DecodeFields(json::ObjectReader(*v, "settings." + std::string(section.key)), section.fields, out);
}

}  // namespace

Result<Settings> ParseSettings(std::string_view text) {
  auto doc = json::ParseObject(text, "settings.Settings");
  if (!doc) return Fail(doc.error());
  Settings s;
  if (doc->is_null()) return s;
  json::ObjectReader root(*doc, "settings");
  Status st;
  fields::ForEachSection([&](const auto& section) {
    if (st) st = DecodeSection(root, section, s.*section.member);
  });
  if (st) st = json::DecodeFields(root, fields::TopLevel(), s);
  if (!st) return Fail(st.error());
  // User index -> account name, ordered by the index as a number.
  std::stable_sort(s.auth.accounts.begin(), s.auth.accounts.end(), [](const auto& a, const auto& b) {
    return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
  });
  return s;
}

Result<std::optional<TPMConfig>> ParseTpmSection(std::string_view text) {
  auto doc = json::ParseObject(text, "settings.Settings");
  if (!doc) return Fail(doc.error());
  struct Wiper {
    json::Doc& d;
    ~Wiper() { json::WipeStrings(d); }
  } wiper{*doc};
  if (doc->is_null()) return std::optional<TPMConfig>();
  json::ObjectReader root(*doc, "settings");
  const auto section = fields::TpmSection();
  if (!root.Find(section.key)) return std::optional<TPMConfig>();
  TPMConfig tpm;
  if (auto st = DecodeSection(root, section, tpm); !st) return Fail(st.error());
  return std::optional<TPMConfig>(std::move(tpm));
}

}  // namespace nurv::config
