// Finding the program a command word names, by one of three named rules.
//
// A word holding "/" names a file itself; any other word is looked up in a colon-separated search path,
// the first executable regular file winning. The rules differ in which elements of the path count and
// in what a word with "/" may name:
//
//   rule             empty element            relative element            word with "/"
//   kHelperProgram   skipped                  skipped                     itself
//   kSessionCommand  the session's directory  against the session's dir   against the session's dir
//   kTrusted         skipped                  skipped                     only the very file (same
//                                                                         device and inode) the path
//                                                                         gives for its last element
//
// kHelperProgram is for programs the server runs for itself (getent, git, bash): a program planted in
// the working directory cannot pose as one. kSessionCommand is what every shell does for a user's own
// command. kTrusted is for an allow-listed program: it is found on a fixed trusted path, never through
// the user's PATH or directory, so that an allowed name always means the system's program.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nurv::shell::exec {

enum class SearchRule { kHelperProgram, kSessionCommand, kTrusted };

// Where allowed programs are looked for unless the settings name another path.
inline constexpr std::string_view kDefaultTrustedPath = "/usr/local/bin:/usr/bin:/bin";

// The program file for word under rule; search_path is the path to search (for kTrusted the trusted
// path), dir the session's working directory (absolute; kSessionCommand and a kTrusted word with "/").
// Errors (kNotFound): exec: "<word>": executable file not found in $PATH; for kTrusted and a word with
// "/" that names another file: "<word>": not the allowed program (kDenied).
Result<std::string> LookPath(std::string_view word, SearchRule rule, std::string_view search_path,
                             std::string_view dir = {});

}  // namespace nurv::shell::exec
