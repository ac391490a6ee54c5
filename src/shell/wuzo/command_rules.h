// The name sets and input rules of the embedded shell's commands.
#pragma once

#include <string_view>

#include "access/validation.h"

namespace nurv::shell::wuzo {

// Interactive shells, refused with the blocked-shell text.
bool IsBlockedShell(std::string_view name);
// Full-screen programs, run on a pseudo-terminal.
bool IsInteractiveProgram(std::string_view name);
// Built-ins that draw their own prompt (or keep the one drawn before them); "exit" is not among them.
bool IsBuiltinName(std::string_view name);

// The whole command line ("command input").
extern const access::SanitizeRules kCommandInputRules;
// Values given to export ("variable value").
extern const access::SanitizeRules kExportValueRules;
// Arguments of echo ("echo argument").
extern const access::SanitizeRules kEchoArgRules;
// The theme subcommand and the shell name ("theme subcommand", "shell name").
extern const access::SanitizeRules kWordRules;
// Each word of an external command ("arg[i]"): the shared argument rules plus "..", so that a path
// that climbs out of a directory is refused rather than run against another target.
const access::SanitizeRules& ExternalArgRules();

}  // namespace nurv::shell::wuzo
