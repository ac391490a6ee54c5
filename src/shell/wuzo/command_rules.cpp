/*
 * Holds the fixed tables by which the shell sorts command names and the limits it puts on typed
 * text. The dispatcher sanitises the line with kCommandInputRules first, and only then asks the
 * name predicates about its first word.
 */
#include "shell/wuzo/command_rules.h"

#include <algorithm>
#include <array>

namespace nurv::shell::wuzo {
namespace {

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view name) {
  // The whole name must be equal, case included: "vi" does not match "vim".
  return std::find(set.begin(), set.end(), name) != set.end();
}

// The array sizes are written out, so a new name needs a larger number. A size beyond the list
// would leave empty entries, which match an empty name.
constexpr std::array<std::string_view, 10> kBlockedShells = {"bash", "zsh",  "sh",  "ksh",        "dash",
                                                             "fish", "tcsh", "csh", "powershell", "pwsh"};
constexpr std::array<std::string_view, 12> kInteractive = {"vi",   "vim",  "nvim", "nano", "emacs", "less",
                                                           "more", "htop", "top",  "tail", "watch", "ping"};
// ProcessInput draws no closing prompt after a built-in named here, so a name belongs in this list
// only if its command leaves a prompt on the screen.
constexpr std::array<std::string_view, 11> kBuiltins = {"help",   "shell", "theme", "history", "clear", "env",
                                                        "export", "unset", "pwd",   "echo",    "cd"};

}  // namespace

bool IsBlockedShell(std::string_view name) { return In(kBlockedShells, name); }
bool IsInteractiveProgram(std::string_view name) { return In(kInteractive, name); }
bool IsBuiltinName(std::string_view name) { return In(kBuiltins, name); }

// Line feeds and tabs may pass here because NormaliseLine later turns runs of white space into
// single blanks.
const access::SanitizeRules kCommandInputRules{.max_length = 8192,
                                               .allowed_chars = "",
                                               .forbidden_patterns = {},
                                               .allow_newlines = true,
                                               .allow_tabs = true};

const access::SanitizeRules kExportValueRules{
    .max_length = 4096,
    .allowed_chars = "",
    .forbidden_patterns = {";", "|", "&", "$", "`", "(", ")", "<", ">"},
};

const access::SanitizeRules kEchoArgRules{.max_length = 4096,
                                          .allowed_chars = "",
                                          .forbidden_patterns = {},
                                          .allow_newlines = true,
                                          .allow_tabs = true};

const access::SanitizeRules kWordRules{
    .max_length = 32,
    .allowed_chars = "abcdefghijklmnopqrstuvwxyz",
    .forbidden_patterns = {";", "|", "&", "$", "`"},
};

const access::SanitizeRules& ExternalArgRules() {
  // Built on first use: the shared rules live in another file, whose initialisation order is unknown.
  static const access::SanitizeRules rules = [] {
    // A copy, so that the extra pattern does not reach other users of the shared rules.
    access::SanitizeRules r = access::CommandArgRules;
    r.forbidden_patterns.emplace_back("..");
    return r;
  }();
  return rules;
}

}  // namespace nurv::shell::wuzo
