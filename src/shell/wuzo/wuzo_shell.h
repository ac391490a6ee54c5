// The embedded shell: a line editor, built-in commands and external programs, interpreted by the server
// itself for every connection that does not ask for bash.
//
// One WuzoSession per Run. Tasks: the connection's task runs the session (the read loop, every key and
// every command); a running program's relays and the clock write through the session's TerminalWriter.
// Everything else in the session belongs to the connection's task alone. Every task the session starts
// has been joined when Run returns.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/catalogues.h"
#include "shell/exec/child.h"
#include "shell/session_policy.h"
#include "shell/shell.h"
#include "shell/wuzo/client_window.h"
#include "shell/wuzo/completion.h"
#include "shell/wuzo/dispatch.h"
#include "shell/wuzo/expand.h"
#include "shell/wuzo/external.h"
#include "shell/wuzo/history.h"
#include "shell/wuzo/line_editor.h"
#include "shell/wuzo/live_clock.h"
#include "shell/wuzo/prompt.h"
#include "shell/wuzo/reverse_search.h"
#include "shell/wuzo/session_state.h"
#include "shell/wuzo/terminal_writer.h"
#include "shell/wuzo/theme.h"
#include "shell/wuzo/wuzo_options.h"

namespace nurv::shell::wuzo {

// The checks a variable name and value pass before a session's environment takes them. Errors: "invalid
// variable name: ...", "variable name contained invalid characters", "invalid variable value: ...",
// "invalid variable name format: <name>".
Status ValidateEnvVar(std::string_view name, std::string_view value);

class WuzoShell : public Shell {
 public:
  // texts: the banners and help the sessions show (the server's, opened at start).
  explicit WuzoShell(std::shared_ptr<const config::Catalogues> texts, WuzoOptions options = {})
      : texts_(std::move(texts)), options_(std::move(options)) {}
  int Run(ShellContext& ctx) override;

 private:
  std::shared_ptr<const config::Catalogues> texts_;
  WuzoOptions options_;
};

class WuzoSession : private EditorHost {
 public:
  // Errors: "failed to create history directory: ...".
  // texts must outlive the session.
  static Result<std::unique_ptr<WuzoSession>> Create(ShellContext& ctx, const config::Catalogues& texts,
                                                     const WuzoOptions& options);
  ~WuzoSession() override;

  // The read loop, to the session's end; closes the stream before returning. A session with a command
  // runs it once through the dispatcher instead, without welcome or prompt, and returns 1 when the
  // dispatcher reported an error (refused, invalid or not started), else the status of the program it
  // ran (as a shell gives it), else 0. A session with neither a command nor a terminal runs the client's
  // input line by line in the same way (RunLines).
  int Run();

  // For tests.
  const SessionState& State() const { return state_; }
  const std::string& HistoryFile() const { return history_file_; }

 private:
  WuzoSession(ShellContext& ctx, const config::Catalogues& texts, const WuzoOptions& options);

  // --- main loop (wuzo_shell.cpp)
  // The client's input as a script: each line through the dispatcher as a command is, with the same
  // plain output; the status of the last line, or the one given with exit.
  int RunLines();
  // One line of it; blank and comment lines leave the status as it was.
  void RunLine(const std::string& line);
  void SayGoodbye();
  void ShowWelcome();
  void Feed();
  void WarnIdle();
  void Resume();
  void TerminateIdle();
  enum class ReadFailure { kGoOn, kIdleEnd, kClientGone };
  ReadFailure OnReadFailure(const Error& e, IdleClock& idle);
  // The client's next bytes, waited for until the idle clock's deadline; a session quiet for
  // exec::kRestAfter meanwhile gives back what it holds only for traffic, once per quiet spell.
  Result<size_t> ReadClient(std::span<uint8_t> buf, const IdleClock& idle);
  void ResetEditor();
  void FlushInput();
  void EndSession();
  // The client's control records, on the reading task inside a stream read.
  void OnControl(uint8_t type, std::span<const uint8_t> body);
  // At the prompt, after every read: a window change since the last one redraws the line.
  void ApplyWindow();

  // --- output
  // The command output routine: clears the prompt line, writes text and draws a fresh prompt (none once
  // the session is ending).
  void WriteCmdOutput(std::string_view text);
  // The same for a message that reports an error, which the session's status then reflects; without a
  // terminal it goes to the client's standard error.
  void WriteCmdError(std::string_view text);
  void WritePrompt();

  // --- dispatch (dispatch.cpp)
  void ProcessInput(std::string_view line);
  Outcome ExecuteExternal(const std::vector<std::string>& words);

  // --- built-ins (builtins.cpp, internal_commands.cpp)
  bool ExecuteBuiltin(const std::vector<std::string>& args);
  void CmdCd(const std::vector<std::string>& args);
  void CmdPwd();
  void CmdExport(const std::vector<std::string>& args);
  void CmdUnset(const std::vector<std::string>& args);
  void CmdEcho(const std::vector<std::string>& args);
  void CmdEnv();
  void CmdHistory(const std::vector<std::string>& args);
  void CmdTheme(const std::vector<std::string>& args);
  void CmdHelp(const std::vector<std::string>& args);
  void CmdShell(const std::vector<std::string>& args);
  void CmdClear();
  void CmdExit(const std::vector<std::string>& args);
  void HandleInternal(const std::vector<std::string>& args);
  std::optional<std::string> LookupUserHome(const std::string& user);
  // The account every program of the session runs as; none when the server does not change identity.
  std::optional<exec::RunAs> RunAs() const;

  // --- history, search, completion, theme, prompt and clock (session_features.cpp)
  class ClockSurface : public ClockScreen {
   public:
    explicit ClockSurface(WuzoSession& s) : s_(s) {}
    void DrawIfIdle(const std::function<std::string(PromptLayout&)>& draw) override { s_.DrawClock(draw); }

   private:
    WuzoSession& s_;
  };
  void SetUpFeatures();
  std::string GetPrompt();
  void InvalidatePrompt() { prompt_cache_.Invalidate(); }
  std::string ExpandHistory(const std::string& line);
  void AddToHistory(const std::string& line);
  void SaveHistory();
  // The theme file of HOME, or the built-in theme; what went wrong with a file that is there but could
  // not be used (also logged), empty otherwise.
  std::string LoadTheme();
  void StartClock();
  void StopClock();
  // The clock's tick (timer task): draws only when the lock is free and the prompt idle.
  void DrawClock(const std::function<std::string(PromptLayout&)>& draw);
  // Browsing, completion and search end (a line entered, Ctrl+C, every command).
  void EndLineModes();
  void StopSearch();
  void TakeSearchLine();
  // The whole search view again (a window change), or only what the keys of a read changed.
  void RedrawSearch();
  void DrawSearchChange();

  // --- EditorHost
  std::string Prompt() override { return GetPrompt(); }
  void Write(std::string_view bytes) override { writer_.Write(bytes); }
  void OnEnter(std::string text) override;
  void OnEndOfInput() override;
  void OnInterrupt() override;
  void OnHistory(bool older) override;
  void OnTab() override;
  void OnReverseSearch() override;
  bool SearchActive() override { return search_active_.load(); }
  void OnSearchByte(uint8_t b) override;
  void OnSearchKey(KeyKind key) override;
  bool UserPaused() override { return user_paused_.load(); }
  void SetUserPaused(bool paused) override;
  void OnTyped() override;

  // Read-only context.
  ShellContext& ctx_;
  const config::Settings& settings_;
  const config::Catalogues& texts_;
  WuzoOptions options_;
  const std::string username_;
  const std::string protocol_mode_;
  std::chrono::nanoseconds idle_timeout_;
  std::chrono::nanoseconds warning_period_;
  std::string history_file_;

  // Shared with the relays and the clock.
  TerminalWriter writer_;
  std::atomic<bool> should_exit_{false};
  std::atomic<bool> in_interactive_{false};
  std::atomic<bool> user_paused_{false};  // the user's own clock pause (@scroll, @clock off, "@" typed)
  std::atomic<bool> search_active_{false};
  bool search_changed_ = false;  // the search moved since its view was last drawn
  std::atomic<int64_t> last_typing_ns_{0};  // steady clock of the last typed character

  // Set by the reading task's control handler, read by the relays of programs on a terminal.
  ClientWindow window_;
  // The client's input has ended (an EOF record): taken as Ctrl+D, by the program on a terminal when
  // one runs, else by the line editor, which ends the session.
  std::atomic<bool> eof_pending_{false};
  ClientEvents client_events_;  // the reading task's judge of WINDOW and EOF records

  // The connection's task only.
  uint32_t window_applied_ = 0;  // window_.Changes() when the editor last took the width
  SessionState state_;
  LineEditor editor_;
  std::string input_;  // bytes read from the client and not yet handled
  size_t input_pos_ = 0;
  bool just_returned_from_interactive_ = false;
  bool client_gone_ = false;
  bool command_mode_ = false;    // running the session's command: no prompt is drawn
  bool command_failed_ = false;  // the dispatcher reported an error for it
  int program_status_ = 0;       // the exit status of the last program run
  std::optional<int> exit_status_;  // given with exit
  // A command without a terminal: plain bytes only (no prompt, colours or cursor moves), errors apart.
  bool plain_ = false;
  // Lines read from a client without a terminal (no command): no farewell, no history, no clock.
  bool lines_mode_ = false;
  int line_status_ = 0;  // the status of the last line run
  History history_{1000};
  std::unique_ptr<wuzo::HistoryFile> history_store_;
  ReverseSearch search_;
  TabCompleter tab_;
  std::shared_ptr<const Theme> theme_;
  PromptCache prompt_cache_;

  // The prompt last handed out for the screen, which the clock redraws in place: written by the
  // connection's task, read by the clock's, under screen_mu_ (taken inside the writer's lock).
  std::mutex screen_mu_;
  PromptLayout screen_layout_;
  std::unique_ptr<ClockSurface> clock_surface_;
  std::unique_ptr<LiveClock> clock_;
};

}  // namespace nurv::shell::wuzo
