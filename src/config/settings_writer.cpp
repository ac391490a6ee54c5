// Writing a settings file: the field table in order, members marked kOmitEmpty left out at zero.
#include "config/settings.h"
#include "config/settings_fields.h"

namespace nurv::config {
namespace {

using json::Value;

template <typename T>
Value ToValue(const T& v) {
  return Value(v);
}

Value ToValue(const std::vector<json::Doc>& list) {
  Value a = Value::array();
  for (const auto& e : list) a.push_back(Value(e));
  return a;
}

Value ToValue(const std::vector<std::pair<std::string, std::string>>& members) {
  Value o = Value::object();
  for (const auto& [k, v] : members) o[k] = v;
  return o;
}

template <typename Record, typename Fields>
void WriteFields(const Record& record, const Fields& fields, Value& obj) {
  fields::ForEachField(fields, [&](const auto& f) {
    const auto& v = record.*f.member;
    using T = std::remove_cvref_t<decltype(v)>;
    if (f.presence == fields::Presence::kOmitEmpty && v == T{}) return;
    obj[std::string(f.key)] = ToValue(v);
  });
}

}  // namespace

std::string Settings::Marshal() const {
  Value root = Value::object();
  fields::ForEachSection([&](const auto& section) {
    Value& obj = root[std::string(section.key)] = Value::object();
    WriteFields(this->*section.member, section.fields, obj);
  });
  WriteFields(*this, fields::TopLevel(), root);
  return json::WriteIndented(root);
}

}  // namespace nurv::config
