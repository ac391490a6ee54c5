#include <fmt/format.h>

#include <thread>

#include "base/log.h"
#include "base/passwd.h"
#include "config/help.h"
#include "shell/wuzo/command_rules.h"
#include "shell/wuzo/pty_run.h"
#include "shell/wuzo/wuzo_shell.h"

namespace nurv::shell::wuzo {
namespace {

std::string_view Trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

void WuzoSession::ProcessInput(std::string_view line) {
  auto checked = access::Sanitize(line, kCommandInputRules, "command input");
  if (!checked) {
    WriteCmdError("Invalid input: " + checked.error().Message() + "\r\n");
    return;
  }
  std::string_view text = Trim(*checked);
  if (text.empty() || text.front() == '#') {
    if (!plain_) writer_.Write("\r\n" + GetPrompt());
    return;
  }
  if (text == "exit") {
    should_exit_.store(true);
    SayGoodbye();
    return;
  }
  const std::string normalised = NormaliseLine(text);
  const std::vector<std::string> words = ParseArgs(normalised);
  if (words.empty()) {
    if (!plain_) writer_.Write("\r\n" + GetPrompt());
    return;
  }
  const std::string& command = words[0];
  if (IsBlockedShell(command)) {
    WriteCmdError(config::help::FormatBlockedShellError(texts_.help, command));
    return;
  }
  // A command given with the connection (`nurv host CMD`) is not something the user typed at the prompt:
  // it stays out of the interactive history, as a remote command does in other shells.
  if (!command_mode_) AddToHistory(normalised);
  EndLineModes();
  editor_.ResetKeys();

  // From here until the closing prompt the screen belongs to the command.
  writer_.busy.store(true);
  if (!plain_) editor_.Refresh();
  bool prompt_drawn = false;
  if (ExecuteBuiltin(words)) {
    prompt_drawn = IsBuiltinName(command) || command.front() == '@';
  } else {
    prompt_drawn = ExecuteExternal(words) != Outcome::kRan;
    if (prompt_drawn) command_failed_ = true;
  }
  if (!prompt_drawn) {
    if (IsInteractiveProgram(command) || should_exit_.load() || in_interactive_.load() ||
        just_returned_from_interactive_) {
      just_returned_from_interactive_ = false;
    } else if (!plain_) {
      editor_.Clear();
      // "\r" first: output that ended with a bare line feed left the cursor off column 1.
      writer_.Write("\r" + GetPrompt());
    }
  }
  writer_.busy.store(false);
}

Outcome WuzoSession::ExecuteExternal(const std::vector<std::string>& words) {
  const std::string& trusted_path =
      settings_.wuzo.trusted_path.empty() ? options_.trusted_path : settings_.wuzo.trusted_path;
  ExternalPlan plan = PlanExternal(words, state_, settings_.wuzo.allowed_commands, trusted_path,
                                   [this](const std::string& user) { return LookupUserHome(user); });
  plan.program.run_as = RunAs();
  if (plan.blocked_shell) plan.refusal = config::help::FormatBlockedShellError(texts_.help, plan.name);
  if (!plan.refusal.empty()) {
    WriteCmdError(plan.refusal);
    return Outcome::kRefused;
  }
  if (plan.program.path.empty()) {
    const char* what = plan.interactive ? "failed to start PTY" : "failed to start command";
    WriteCmdError(fmt::format("error: {}: {}\r\n", what, plan.lookup_error));
    return Outcome::kFailed;
  }
  RunIo io{ctx_.stream, writer_, input_};
  io.stop = ctx_.stop;
  io.plain = plain_;
  // A session reading its lines from the client keeps the client's input for them.
  io.input_to_program = !lines_mode_;
  io.window = &window_;
  io.eof = &eof_pending_;
  // Without a terminal even a full-screen program gets pipes, as it would under any remote command.
  if (!plan.interactive || plain_) {
    // The program writes lines with line feeds alone; on a terminal each needs its carriage return.
    writer_.SetOutputProcessing(!plain_);
    auto end = RunPiped(plan.program, io, options_);
    writer_.SetOutputProcessing(false);
    if (!end) {
      WriteCmdError("error: " + end.error().Message() + "\r\n");
      return Outcome::kFailed;
    }
    if (end->client_gone) {
      client_gone_ = true;
      should_exit_.store(true);
    }
    program_status_ = end->status;
    return Outcome::kRan;
  }

  in_interactive_.store(true);
  just_returned_from_interactive_ = true;
  StopClock();
  // What the client sent after the command line belongs to the program.
  std::string_view rest = std::string_view(input_).substr(input_pos_);
  std::string first(rest);
  input_pos_ = input_.size();
  auto end = RunOnPty(plan.program, first, io, options_);
  in_interactive_.store(false);
  if (!end) {
    just_returned_from_interactive_ = false;
    WriteCmdError("error: " + end.error().Message() + "\r\n");
    StartClock();
    return Outcome::kFailed;
  }
  program_status_ = end->status;
  if (end->client_gone) {
    client_gone_ = true;
    should_exit_.store(true);
    return Outcome::kRan;
  }
  FlushInput();
  std::this_thread::sleep_for(options_.pty_settle);
  if (end->killed) writer_.Write(kTerminalReset);
  writer_.Write("\r\n");
  ResetEditor();
  editor_.Refresh();
  InvalidatePrompt();
  StartClock();
  return Outcome::kRan;
}

std::optional<std::string> WuzoSession::LookupUserHome(const std::string& user) {
  if (options_.user_home) return options_.user_home(user);
  return passwd::HomeDir(user);
}

}  // namespace nurv::shell::wuzo
