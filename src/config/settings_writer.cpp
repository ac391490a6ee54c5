// Writing a settings file: the field table in order, members marked kOmitEmpty left out at zero.
#include "base/json_record.h"
#include "config/settings.h"
#include "config/settings_fields.h"

namespace nurv::config {

std::string Settings::Marshal() const {
  json::Value root = json::Value::object();
  fields::ForEachSection([&](const auto& section) {
    json::Value& obj = root[std::string(section.key)] = json::Value::object();
    json::EncodeFields(this->*section.member, section.fields, obj);
  });
  json::EncodeFields(*this, fields::TopLevel(), root);
  return json::WriteIndented(root);
}

}  // namespace nurv::config
