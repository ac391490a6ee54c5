// The passwd database read in-process (files, LDAP or whatever nsswitch.conf names), so a login does
// not cost a helper process.
#pragma once

#include <optional>
#include <string>

namespace nurv::passwd {

// The home directory recorded for user, or nothing when there is no such user, the entry has no
// directory or the lookup fails. Safe to call from any thread.
std::optional<std::string> HomeDir(const std::string& user);

}  // namespace nurv::passwd
