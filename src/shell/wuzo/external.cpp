#include "shell/wuzo/external.h"

#include <fmt/format.h>

#include <algorithm>

#include "shell/exec/look_path.h"
#include "shell/wuzo/command_rules.h"

namespace nurv::shell::wuzo {

namespace {

// The program a command word names: an allowed program only from the trusted path (an allow-list names
// the system's programs, never a file of the same name elsewhere), anything else as the session's PATH
// gives it (with no allow-list). An empty refusal and an empty path: lookup_error says why.
void FindProgram(const std::string& first, const SessionState& state, bool checked,
                 std::string_view trusted_path, ExternalPlan& plan) {
  auto path = checked ? exec::LookPath(first, exec::SearchRule::kTrusted, trusted_path, state.Cwd())
                      : state.LookPath(first);
  if (path) {
    plan.program.path = *path;
  } else if (path.error().Is(ErrorKind::kDenied)) {
    plan.refusal = "Command not allowed: " + first + "\r\n";
  } else {
    plan.lookup_error = path.error().Message();
  }
}

}  // namespace

ExternalPlan PlanExternal(const std::vector<std::string>& words, const SessionState& state,
                          const std::vector<std::string>& allowed, std::string_view trusted_path,
                          const UserHomeLookup& lookup) {
  ExternalPlan plan;
  std::vector<std::string> args;
  args.reserve(words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    auto clean = access::Sanitize(words[i], ExternalArgRules(), fmt::format("arg[{}]", i));
    if (!clean) {
      plan.refusal = "Invalid command argument: " + clean.error().Message() + "\r\n";
      return plan;
    }
    args.push_back(ExpandPath(ExpandVars(*clean, state.Vars()), state, lookup));
  }
  if (args.empty() || args[0].empty()) {
    plan.refusal = "Command not allowed: \r\n";
    return plan;
  }
  const std::string& first = args[0];
  size_t slash = first.rfind('/');
  plan.name = slash == std::string::npos ? first : first.substr(slash + 1);
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), plan.name) == allowed.end()) {
    plan.refusal = "Command not allowed: " + plan.name + "\r\n";
    return plan;
  }
  if (IsBlockedShell(plan.name)) {
    plan.blocked_shell = true;
    return plan;
  }
  plan.interactive = IsInteractiveProgram(plan.name);
  FindProgram(first, state, !allowed.empty(), trusted_path, plan);
  if (!plan.refusal.empty()) return plan;
  plan.program.argv = args;
  plan.program.env = state.ChildEnv();
  if (plan.interactive && !state.Get("TERM")) plan.program.env.emplace_back("TERM=xterm-256color");
  plan.program.dir = state.ChildDir();
  return plan;
}

}  // namespace nurv::shell::wuzo
