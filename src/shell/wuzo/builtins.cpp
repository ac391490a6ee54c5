#include <fmt/format.h>

#include "base/log.h"
#include "config/help.h"
#include "shell/wuzo/command_rules.h"
#include "shell/wuzo/wuzo_shell.h"

namespace nurv::shell::wuzo {
namespace {

// Accepts an ASCII letter or underscore followed by letters, digits or underscores: "_a1" passes,
// "1a" fails on its first character. The explicit ranges keep the result independent of the
// locale.
bool NameFormat(std::string_view name) {
  if (name.empty()) return false;
  auto head = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!head(name.front())) return false;
  for (char c : name.substr(1))
    if (!head(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

// A shell's exit status from its text: a decimal number, taken modulo 256 as the system keeps it.
std::optional<int> ExitStatus(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  long long n = 0;
  for (char c : text) n = n * 10 + (c - '0');
  if (negative) n = -n;
  return static_cast<int>(((n % 256) + 256) % 256);
}

}  // namespace

// The checks a variable's name and value pass before the session's environment takes them.
Status ValidateEnvVar(std::string_view name, std::string_view value) {
  auto n = access::Sanitize(name, access::VariableNameRules, "variable name");
  if (!n) return Wrap("invalid variable name", n.error().ToError());
  // Sanitize may hand back an altered copy; a name that differs from its copy is refused, not
  // accepted under another spelling.
  if (*n != name) return Fail("variable name contained invalid characters");
  auto v = access::Sanitize(value, kExportValueRules, "variable value");
  if (!v) return Wrap("invalid variable value", v.error().ToError());
  if (!NameFormat(name)) return Fail("invalid variable name format: " + std::string(name));
  return Ok();
}

bool WuzoSession::ExecuteBuiltin(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) return false;
  const std::string& w = args[0];
  if (w.front() == '@') {
    HandleInternal(args);
  } else if (w == "cd") {
    CmdCd(args);
  } else if (w == "pwd") {
    CmdPwd();
  } else if (w == "env") {
    CmdEnv();
  } else if (w == "echo") {
    CmdEcho(args);
  } else if (w == "help") {
    CmdHelp(args);
  } else if (w == "exit") {
    CmdExit(args);
  } else if (w == "theme") {
    CmdTheme(args);
  } else if (w == "unset") {
    CmdUnset(args);
  } else if (w == "clear") {
    CmdClear();
  } else if (w == "shell") {
    CmdShell(args);
  } else if (w == "export") {
    CmdExport(args);
  } else if (w == "history") {
    CmdHistory(args);
  } else {
    return false;
  }
  return true;
}

void WuzoSession::CmdCd(const std::vector<std::string>& args) {
  std::string target;
  const bool back = args.size() > 1 && args[1] == "-";
  if (back) {
    // "cd -": back to the directory before, which is then shown, as other shells do.
    auto old = state_.Get("OLDPWD");
    if (!old || old->empty()) {
      WriteCmdError("cd: OLDPWD not set\r\n");
      return;
    }
    target = *old;
  } else if (args.size() > 1) {
    auto checked = access::Sanitize(args[1], access::PathRules, "path");
    if (!checked) {
      WriteCmdError("cd: " + checked.error().Message() + "\r\n");
      return;
    }
    target = ExpandPath(ExpandVars(*checked, state_.Vars()), state_,
                        [this](const std::string& user) { return LookupUserHome(user); });
  } else {
    target = state_.Get("HOME").value_or("");
  }
  StopClock();
  if (auto s = state_.ChangeDir(target); !s) {
    WriteCmdError("cd: " + s.error().Message() + "\r\n");
  } else if (back) {
    InvalidatePrompt();
    WriteCmdOutput(state_.Cwd() + "\r\n");
  } else {
    InvalidatePrompt();
    if (!plain_) writer_.Write("\r\x1b[K" + GetPrompt());
  }
  StartClock();
}

void WuzoSession::CmdPwd() { WriteCmdOutput(state_.Cwd() + "\r\n"); }

void WuzoSession::CmdExport(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    WriteCmdError("export: usage: export VAR=value\r\n");
    return;
  }
  for (size_t i = 1; i < args.size(); ++i) {
    // The first "=" splits the word, so "A=b=c" sets A to "b=c" and "A=" gives an empty value. A
    // word without "=" is skipped silently.
    size_t eq = args[i].find('=');
    if (eq == std::string::npos) continue;
    std::string_view name = std::string_view(args[i]).substr(0, eq);
    std::string_view value = std::string_view(args[i]).substr(eq + 1);
    auto n = access::Sanitize(name, access::VariableNameRules, "variable name");
    if (!n) {
      WriteCmdError("export: " + n.error().Message() + "\r\n");
      // A refused assignment doesn't stop the others: "export 1A=x B=y" reports the first and goes
      // on to B.
      continue;
    }
    auto v = access::Sanitize(value, kExportValueRules, "variable value");
    if (!v) {
      WriteCmdError("export: " + v.error().Message() + "\r\n");
      continue;
    }
    if (auto s = ValidateEnvVar(*n, *v); !s) {
      WriteCmdError("export: " + s.error().Message() + "\r\n");
      continue;
    }
    state_.Set(*n, *v);
    InvalidatePrompt();
  }
}

void WuzoSession::CmdUnset(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    WriteCmdError("unset: usage: unset VAR\r\n");
    return;
  }
  for (size_t i = 1; i < args.size(); ++i) {
    auto n = access::Sanitize(args[i], access::VariableNameRules, "variable name");
    if (!n) {
      WriteCmdError("unset: " + n.error().Message() + "\r\n");
      continue;
    }
    // There is no value to check here, so an empty one is passed for the sake of the name checks.
    if (auto s = ValidateEnvVar(*n, ""); !s) {
      WriteCmdError("unset: " + s.error().Message() + "\r\n");
      continue;
    }
    state_.Unset(*n);
    InvalidatePrompt();
  }
}

void WuzoSession::CmdEcho(const std::vector<std::string>& args) {
  std::string joined;
  for (size_t i = 1; i < args.size(); ++i) {
    auto a = access::Sanitize(args[i], kEchoArgRules, "echo argument");
    if (!a) {
      WriteCmdError("echo: " + a.error().Message() + "\r\n");
      // Nothing has been written yet, so one refused argument drops the whole line, unlike export,
      // which carries on.
      return;
    }
    if (i > 1) joined += ' ';
    joined += *a;
  }
  // Variables are expanded once, over the joined text; without arguments this writes just a line
  // end.
  WriteCmdOutput(ExpandVars(joined, state_.Vars()) + "\r\n");
}

void WuzoSession::CmdEnv() {
  // One listing in name order: one prompt at its end, and output that compares equal from run to run.
  std::string text;
  for (const auto& [name, value] : state_.Vars()) text += name + "=" + value + "\r\n";
  if (!text.empty()) WriteCmdOutput(text);
}

void WuzoSession::CmdHelp(const std::vector<std::string>& args) {
  auto text = config::help::FormatHelp(texts_.help, args);
  if (!text) {
    log::Printf("[ERROR] Failed to load help: %s", text.error().Message());
    WriteCmdError(config::help::kLoadFailedText);
    return;
  }
  WriteCmdOutput(*text);
}

void WuzoSession::CmdShell(const std::vector<std::string>& args) {
  std::string name = "bash";
  if (args.size() > 1) {
    auto n = access::Sanitize(args[1], kWordRules, "shell name");
    if (!n) {
      WriteCmdError("shell: " + n.error().Message() + "\r\n");
      return;
    }
    name = *n;
  }
  if (name == "bash" || name == "zsh" || name == "fish" || name == "sh") {
    WriteCmdError(config::help::FormatBlockedShellError(texts_.help, name));
  } else {
    WriteCmdOutput(config::help::FormatShellHelp(texts_.help, name));
  }
}

// exit [N]: the session ends with status N (0 without one). A word that is no number still ends it,
// with status 2 and a message, as other shells do.
void WuzoSession::CmdExit(const std::vector<std::string>& args) {
  int status = 0;
  std::string complaint;
  if (args.size() > 1) {
    const std::string word = ExpandVars(args[1], state_.Vars());
    if (auto n = ExitStatus(word)) {
      status = *n;
    } else {
      status = 2;
      complaint = "exit: " + word + ": numeric argument required\r\n";
    }
  }
  exit_status_ = status;
  should_exit_.store(true);
  if (!complaint.empty()) WriteCmdError(complaint);
  SayGoodbye();
}

void WuzoSession::CmdClear() {
  // The editor is cleared in plain sessions too; only the screen wipe and the fresh prompt are
  // left out there.
  editor_.Clear();
  if (!plain_) writer_.Write("\x1b[2J\x1b[H" + GetPrompt());
}

}  // namespace nurv::shell::wuzo
