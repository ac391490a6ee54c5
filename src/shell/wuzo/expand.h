// Text expansions shared by the built-ins, the external runner and completion: "$NAME" from the
// session's environment and "~" forms to home directories.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/wuzo/session_state.h"

namespace nurv::shell::wuzo {

// One pass from left to right: at each "$" the longest name of the table that follows is replaced by its
// value; substituted text is not looked at again; "$" before no known name stays as typed.
std::string ExpandVars(std::string_view text, const SessionState::Env& env);

// Another user's home directory, or nothing when it cannot be found.
using UserHomeLookup = std::function<std::optional<std::string>(const std::string& user)>;

// "~" alone or "~/rest": the session's home; "~name[/rest]": that user's home (the session's own when
// name is the session's USER), found through lookup; unchanged when the name is not a plain user name
// (letters, digits, ".", "_", "-", not starting with "-") or has no home. Other paths are unchanged.
std::string ExpandPath(std::string_view path, const SessionState& state, const UserHomeLookup& lookup);

// A user name that may be handed to a lookup program as an operand.
bool PlainUserName(std::string_view name);

// The sixth field of a passwd line ("name:x:uid:gid:gecos:home:shell"), when the line has one.
std::optional<std::string> PasswdHome(std::string_view line);

// path with a leading home directory shown as "~": only when path is home itself or continues below it
// with "/", and never for the home "/".
std::string AbbreviateHome(std::string_view path, std::string_view home);

}  // namespace nurv::shell::wuzo
