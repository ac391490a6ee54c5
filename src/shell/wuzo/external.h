// Turning the words of a command line into a program to run, or into the message that refuses it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/wuzo/program.h"
#include "shell/wuzo/expand.h"
#include "shell/wuzo/session_state.h"

namespace nurv::shell::wuzo {

struct ExternalPlan {
  // Set when the command must not run: the text to show (with its own line end).
  std::string refusal;
  // The command is an interactive shell, refused with the help catalogue's advice (refusal empty).
  bool blocked_shell = false;
  bool interactive = false;  // a full-screen program, for a pseudo-terminal
  std::string name;          // the command's base name
  Program program;           // path empty when the program could not be found (see error)
  std::string lookup_error;
};

// Checks every word (the shared argument rules, ".." included), expands variables and "~" forms, and
// applies the allow-list (empty: everything allowed) and the blocked shells. With an allow-list, an
// allowed program is found on trusted_path alone (exec::SearchRule::kTrusted): never through the
// session's PATH or directory, and a word with "/" only when it names that same file. The program gets
// the session's environment and directory; a full-screen program also gets TERM=xterm-256color when
// the environment has no TERM.
ExternalPlan PlanExternal(const std::vector<std::string>& words, const SessionState& state,
                          const std::vector<std::string>& allowed, std::string_view trusted_path,
                          const UserHomeLookup& lookup);

}  // namespace nurv::shell::wuzo
