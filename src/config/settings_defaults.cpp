// The record a first start writes: every member at the default its field table gives.
#include "config/settings.h"
#include "config/settings_fields.h"

namespace nurv::config {

// Built once, on the first call. Callers get a reference and copy from it, so editing a record's
// own list leaves this one alone.
const std::vector<std::string>& DefaultAllowedCommands() {
  static const std::vector<std::string> kCommands = {
      "ls",   "cat",   "grep",  "find",  "vim", "nano", "git",  "ps",     "top",   "df",   "du",
      "echo", "mkdir", "rmdir", "touch", "rm",  "cp",   "mv",   "chmod",  "chown", "head", "tail",
      "less", "more",  "sort",  "uniq",  "wc",  "tar",  "gzip", "gunzip", "ssh",   "scp",  "ip"};
  return kCommands;
}

Settings generateDefaults() {
  Settings s;
  auto fill = [](auto& record, const auto& fields) {
    // f.member is a pointer to member, so the row "ssh_port", applied to s.server, sets
    // s.server.ssh_port to ":2222".
    fields::ForEachField(fields, [&](const auto& f) { record.*f.member = f.default_value; });
  };
  fields::ForEachSection([&](const auto& section) { fill(s.*section.member, section.fields); });
  fill(s, fields::TopLevel());
  return s;
}

}  // namespace nurv::config
