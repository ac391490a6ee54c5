#include "shell/wuzo/wuzo_shell.h"

#include <fmt/format.h>

#include <climits>
#include <thread>

#include "base/client_text.h"
#include "base/duration.h"
#include "base/file.h"
#include "base/idle_memory.h"
#include "base/log.h"
#include "base/thread_identity.h"
#include "net/error_rules.h"
#include "shell/exec/relay.h"
#include "shell/wuzo/command_rules.h"
#include "shell/wuzo/idle_timeout.h"

namespace nurv::shell::wuzo {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A path from the settings made absolute once, against the server's directory at the time: the
// server's working directory never changes afterwards, and no session's directory may move it.
std::string AbsoluteFromStart(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char buf[PATH_MAX];
  // When the working directory cannot be read, the path is used as it was given.
  if (::getcwd(buf, sizeof buf) == nullptr) return path;
  return file::Join(buf, path);
}

// The shell's own message for a client without a terminal, ending with a line feed.
std::string PlainLine(std::string_view text) {
  // Empty text stays empty, so it does not turn into a blank line.
  std::string out = PlainText(text);
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  return out;
}

// The ordinary ways for a client to leave. They change only the log entry; the session ends after
// other read errors too.
bool QuietReadError(const Error& e) {
  return e.Is(ErrorKind::kEndOfStream) || e.Is(ErrorKind::kReset) || net::IsClosedError(e);
}

}  // namespace

int WuzoShell::Run(ShellContext& ctx) {
  // The session's own file work (cd, completion, history, theme) is done with its account's rights:
  // this task takes on the account for file access until the session ends.
  ThreadFsIdentity as_account;
  if (ctx.account != nullptr && ctx.account->switch_identity) {
    const passwd::Account& a = ctx.account->account;
    auto assumed = ThreadFsIdentity::Assume(a.uid, a.gid, a.groups);
    if (!assumed) {
      log::Printf("❌ Cannot take on account %s for the WUZO shell: %s", a.name, assumed.error().Message());
      std::string text = "Error starting WUZO shell: cannot take on the account\r\n";
      (void)ctx.stream.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      ctx.stream.Close();
      return 1;
    }
    as_account = std::move(*assumed);
  }
  auto session = WuzoSession::Create(ctx, *texts_, options_);
  if (!session) {
    log::Printf("❌ Failed to create WUZO shell: %s", session.error().Message());
    std::string text = TerminalLines("Error starting WUZO shell: " + session.error().Message() + "\r\n");
    (void)ctx.stream.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    ctx.stream.Close();
    return 1;
  }
  return (*session)->Run();
}

WuzoSession::WuzoSession(ShellContext& ctx, const config::Catalogues& texts, const WuzoOptions& options)
    : ctx_(ctx),
      settings_(ctx.settings),
      texts_(texts),
      options_(options),
      username_(ctx.username),
      protocol_mode_(ctx.protocol_mode.empty() ? ctx.settings.encryption.protocol_version
                                               : ctx.protocol_mode),
      idle_timeout_(options.idle_timeout > 0ns ? options.idle_timeout : ctx.idle_timeout),
      warning_period_(options.warning_period > 0ns ? options.warning_period
                                                   : std::chrono::nanoseconds(std::chrono::seconds(
                                                         ctx.settings.timeouts.warning_period_seconds))),
      writer_(ctx.stream),
      client_events_("[WUZO]", ctx.client_address,
                     {.window = [this](channel::WindowSize size) { window_.Set({size.rows, size.cols}); },
                      .eof = [this] { eof_pending_.store(true); }}),
      state_(SessionState::FromProcess()),
      editor_(*this) {}

// Covers a session destroyed without reaching EndSession. After a normal run this is the second
// StopClock call, so that method must accept being called again.
WuzoSession::~WuzoSession() { StopClock(); }

std::optional<exec::RunAs> WuzoSession::RunAs() const {
  if (ctx_.account == nullptr || !ctx_.account->switch_identity) return std::nullopt;
  const passwd::Account& a = ctx_.account->account;
  return exec::RunAs{.uid = a.uid, .gid = a.gid, .groups = a.groups};
}

Result<std::unique_ptr<WuzoSession>> WuzoSession::Create(ShellContext& ctx, const config::Catalogues& texts,
                                                         const WuzoOptions& options) {
  const config::WuzoConfig& w = ctx.settings.wuzo;
  std::unique_ptr<WuzoSession> s;
  if (ctx.account != nullptr) {
    // A session of a local account: its home, its history file there, its login variables.
    s.reset(new WuzoSession(ctx, texts, options));
    const SessionAccount& a = *ctx.account;
    s->state_ = SessionState(a.start_dir, s->state_.Vars());
    for (const auto& entry : a.LoginEnv()) {
      const size_t eq = entry.find('=');
      s->state_.Set(entry.substr(0, eq), entry.substr(eq + 1));
    }
    // In the home; none when the account has no home to start in.
    if (a.start_dir == a.account.home) s->history_file_ = file::Join(a.start_dir, ".wuzo_history");
  } else {
    const std::string dir = AbsoluteFromStart(w.history_dir.empty() ? "history" : w.history_dir);
    if (auto st = file::MakeDirs(dir, 0700); !st) return Wrap("failed to create history directory", st.error());
    s.reset(new WuzoSession(ctx, texts, options));
    s->history_file_ = file::Join(dir, ".wuzo_history_" + ctx.username);
    s->state_.Set("USER", ctx.username);
  }
  // A new session starts where it starts, with no directory before it.
  s->state_.Set("PWD", s->state_.Cwd());
  s->state_.Unset("OLDPWD");
  if (ctx.settings.debug) {
    log::Printf("[DEBUG WUZO] Session type: %s", "StreamSession");
    log::Printf("[DEBUG WUZO] Got protocol mode from counting session: %s", s->protocol_mode_);
  }
  s->state_.Set("QUANTUM_RESISTANT", "true");
  s->state_.Set("NURV_PROTOCOL_MODE", s->protocol_mode_);
  s->SetUpFeatures();
  return s;
}
// A read of the client's input that failed: the idle time ran out (a warning, after which the session
// goes on, or the idle end), or the client is gone. A stream that failed once cannot be read again:
// every later chunk would fail as well.
WuzoSession::ReadFailure WuzoSession::OnReadFailure(const Error& e, IdleClock& idle) {
  if (e.Is(ErrorKind::kTimeout)) {
    if (idle.Expire(Clock::now()) == IdleClock::Step::kEnd) {
      TerminateIdle();
      return ReadFailure::kIdleEnd;
    }
    WarnIdle();
    return ReadFailure::kGoOn;
  }
  if (QuietReadError(e)) {
    log::Printf("[INFO] Client disconnected for user %s", username_);
  } else {
    log::Printf("[ERROR] Read error for user %s: %s", username_, e.Message());
  }
  client_gone_ = true;
  return ReadFailure::kClientGone;
}

Result<size_t> WuzoSession::ReadClient(std::span<uint8_t> buf, const IdleClock& idle) {
  bool rested = false;
  for (;;) {
    const Clock::time_point deadline = idle.Deadline();
    Clock::time_point wake = deadline;
    if (!rested) {
      const Clock::time_point rest = Clock::now() + exec::kRestAfter;
      if (wake == Clock::time_point{} || rest < wake) wake = rest;
    }
    ctx_.stream.SetReadDeadline(wake);
    auto n = ctx_.stream.Read(buf);
    ctx_.stream.SetReadDeadline({});
    if (n || !n.error().Is(ErrorKind::kTimeout) || wake == deadline) return n;
    // Only the rest's own wake: what the session holds for traffic goes, and the wait goes on (a
    // chunk that had begun to arrive is read on where it stopped).
    rested = true;
    ctx_.stream.ReleaseIdleMemory();
    idle_memory::Release();
  }
}

int WuzoSession::Run() {
  window_.Set({static_cast<uint16_t>(ctx_.options.rows), static_cast<uint16_t>(ctx_.options.cols)});
  window_applied_ = window_.Changes();
  editor_.SetColumns(ctx_.options.cols);
  ctx_.stream.SetControlHandler(
      [this](uint8_t type, std::span<const uint8_t> body) { OnControl(type, body); });
  struct Unhook {
    channel::StreamSession& stream;
    ~Unhook() { stream.SetControlHandler({}); }
  } unhook{ctx_.stream};
  if (ctx_.options.command) {
    command_mode_ = true;
    plain_ = !ctx_.options.pty;
    log::Printf("[INFO] WUZO command for user %s: %s", username_, ClientText(*ctx_.options.command));
    ProcessInput(*ctx_.options.command);
    EndSession();
    // A program's failure is the command's failure, as in any shell: scripts test the status.
    if (exit_status_) return *exit_status_;
    return command_failed_ ? 1 : program_status_;
  }
  if (!ctx_.options.pty) return RunLines();
  ShowWelcome();
  WritePrompt();
  std::this_thread::sleep_for(options_.first_prompt_delay);
  StartClock();

  IdleClock idle(idle_timeout_, warning_period_, Clock::now());
  uint8_t buf[4096];
  while (!should_exit_.load() && !writer_.Broken()) {
    // Also an end that arrived while a command ran and was not taken by it.
    if (eof_pending_.exchange(false)) {
      EndLineModes();
      input_ = "\x04";
      input_pos_ = 0;
      Feed();
      continue;
    }
    auto n = ReadClient(buf, idle);
    ApplyWindow();
    if (!n) {
      if (OnReadFailure(n.error(), idle) == ReadFailure::kGoOn) continue;
      break;
    }
    // An empty chunk carries no keystroke: it neither resumes a warned session nor restarts the count.
    if (*n == 0) continue;
    if (idle.Touch(Clock::now())) Resume();
    input_.assign(reinterpret_cast<const char*>(buf), *n);
    input_pos_ = 0;
    Feed();
    (void)idle.Touch(Clock::now());
  }
  EndSession();
  return exit_status_.value_or(0);
}

int WuzoSession::RunLines() {
  command_mode_ = true;
  plain_ = true;
  lines_mode_ = true;
  log::Printf("[INFO] WUZO session without a terminal for user %s: running its input line by line", username_);
  // A line longer than the dispatcher takes is refused whole, its rest up to the line feed dropped:
  // what is held for a line stays bounded.
  const size_t line_limit = kCommandInputRules.max_length + 1;
  bool dropping = false;
  IdleClock idle(idle_timeout_, warning_period_, Clock::now());
  uint8_t buf[4096];
  for (;;) {
    // Every whole line held, the ones that arrived while a program ran included.
    while (!should_exit_.load() && !writer_.Broken()) {
      const size_t nl = input_.find('\n', input_pos_);
      if (nl == std::string::npos) break;
      std::string line = input_.substr(input_pos_, nl - input_pos_);
      input_pos_ = nl + 1;
      if (dropping) {
        dropping = false;
        continue;
      }
      RunLine(line);
    }
    input_.erase(0, input_pos_);
    input_pos_ = 0;
    if (should_exit_.load() || writer_.Broken()) break;
    if (dropping) {
      input_.clear();
    } else if (input_.size() > line_limit) {
      std::string line = std::move(input_);
      input_.clear();
      RunLine(line);
      dropping = true;
      continue;
    }
    // The end of the client's input: a last line without its line feed runs too.
    if (eof_pending_.exchange(false)) {
      std::string line = std::move(input_);
      input_.clear();
      if (!line.empty() && !dropping) RunLine(line);
      break;
    }
    auto n = ReadClient(buf, idle);
    if (!n) {
      const ReadFailure failure = OnReadFailure(n.error(), idle);
      if (failure == ReadFailure::kGoOn) continue;
      if (failure == ReadFailure::kIdleEnd) line_status_ = 1;
      break;
    }
    if (*n == 0) continue;
    if (idle.Touch(Clock::now())) Resume();
    input_.append(reinterpret_cast<const char*>(buf), *n);
  }
  EndSession();
  return exit_status_.value_or(line_status_);
}

void WuzoSession::RunLine(const std::string& line) {
  const size_t first = line.find_first_not_of(" \t\r\v\f");
  if (first == std::string::npos || line[first] == '#') return;
  const size_t last = line.find_last_not_of(" \t\r\v\f");
  // A bare exit ends with the status of the line before it, as in other shells.
  if (std::string_view(line).substr(first, last - first + 1) == "exit") {
    should_exit_.store(true);
    return;
  }
  command_failed_ = false;
  program_status_ = 0;
  ProcessInput(line);
  line_status_ = command_failed_ ? 1 : program_status_;
}

void WuzoSession::SayGoodbye() {
  // A command given with the connection, and lines read without a terminal, end without a farewell:
  // their output is what the commands wrote, as a script that captures it expects.
  if (command_mode_) return;
  WriteCmdOutput("Goodbye!\r\n");
}

void WuzoSession::Feed() {
  while (input_pos_ < input_.size() && !should_exit_.load()) {
    editor_.Byte(static_cast<uint8_t>(input_[input_pos_++]));
  }
  DrawSearchChange();
  editor_.Flush();
  input_.clear();
  input_pos_ = 0;
}

void WuzoSession::OnControl(uint8_t type, std::span<const uint8_t> body) {
  client_events_.OnControl(type, body);
}

void WuzoSession::ApplyWindow() {
  if (window_.Changes() == window_applied_) return;
  // Recorded before the early return, so a change that needs no redraw is not looked at again.
  // Several changes during one command lead to a single redraw at the latest size.
  window_applied_ = window_.Changes();
  if (!editor_.SetColumns(window_.Get().cols) || should_exit_.load()) return;
  if (search_active_.load()) {
    RedrawSearch();
  } else {
    editor_.Refresh();
  }
}

void WuzoSession::EndSession() {
  SaveHistory();
  // Closed before the clock is stopped: a clock write stuck on a stalled client then fails instead
  // of delaying StopClock.
  ctx_.stream.Close();
  StopClock();
  log::Printf("[INFO] WUZO session ended for user %s", username_);
}

void WuzoSession::ShowWelcome() {
  if (settings_.debug) log::Printf("🔍 BANNER MODE VALUE: '%s'", protocol_mode_);
  std::string banner;
  if (auto b = config::banner::WuzoBanner(texts_.banners, protocol_mode_)) {
    banner = std::move(*b);
  } else {
    log::Printf("Warning: Failed to get WUZO banner for mode %s: %s", protocol_mode_, b.error().Message());
    banner = protocol_mode_ == "NURV/2.0-PQ-ONLY" ? "Korvane — Post-Quantum Cryptography (PQ-ONLY mode)\r\n"
                                                  : "Korvane — Hybrid Post-Quantum Cryptography\r\n";
  }
  std::string text = "\x1b[2J\x1b[H";
  text += "Authentication successful!\r\n";
  text += fmt::format("Welcome to WUZO Shell, {}!\r\n\r\n", username_);
  text += banner + "\r\n";
  text += fmt::format("\r\n\r\nWelcome, {}! You are now in the embedded WUZO shell.\r\n\r\n", username_);
  if (ctx_.account != nullptr) text += ctx_.account->notice;
  writer_.Write(TerminalLines(text));
}

// Drops the half-typed line, any partial key and the cached prompt. It draws nothing, so callers
// follow it with WritePrompt.
void WuzoSession::ResetEditor() {
  editor_.Clear();
  editor_.ResetKeys();
  EndLineModes();
  InvalidatePrompt();
}

void WuzoSession::WarnIdle() {
  log::Printf("[TIMEOUT] %s idle timeout triggered for user %s", ShortDuration(idle_timeout_), username_);
  if (lines_mode_) {
    writer_.WriteError(PlainLine(WarningText(settings_.ui.timeout_warning, idle_timeout_, warning_period_)));
    return;
  }
  editor_.ToEnd();
  writer_.Write(TerminalLines("\r\n" + WarningText(settings_.ui.timeout_warning, idle_timeout_, warning_period_) +
                              "\r\n"));
  ResetEditor();
  WritePrompt();
}

void WuzoSession::Resume() {
  if (lines_mode_) {
    std::string_view text = kResumedText;
    while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
    writer_.WriteError(PlainLine(text));
    return;
  }
  writer_.Write("\r\n" + std::string(kResumedText) + "\r\n");
  ResetEditor();
  WritePrompt();
}

void WuzoSession::TerminateIdle() {
  log::Printf("[TIMEOUT] Session terminated for user %s after %s + %ds inactivity", username_,
              FormatDuration(idle_timeout_), WarningSeconds(warning_period_));
  const std::string text = TerminationText(settings_.ui.session_terminated, idle_timeout_, warning_period_);
  if (lines_mode_) {
    writer_.WriteError(PlainLine(text));
  } else {
    editor_.ToEnd();
    writer_.Write(TerminalLines("\r\n" + text + "\r\n"));
  }
  TellClientServerEnds(ctx_.stream, channel::kCloseIdleTimeout);
  should_exit_.store(true);
}

void WuzoSession::FlushInput() {
  // Through the stream, never the connection beneath it: reading raw bytes would tear the framing.
  auto until = Clock::now() + options_.flush_limit;
  uint8_t buf[4096];
  while (Clock::now() < until) {
    // A pause of 10 ms in the input ends the flush early; a client that keeps sending is cut off
    // at flush_limit, 100 ms by default.
    ctx_.stream.SetReadDeadline(std::min(until, Clock::now() + 10ms));
    auto n = ctx_.stream.Read(buf);
    if (!n || *n == 0) break;
  }
  ctx_.stream.SetReadDeadline({});
  // The rest of a key sequence may just have been discarded, and its first half must not combine
  // with the next key.
  editor_.ResetKeys();
}

void WuzoSession::WriteCmdOutput(std::string_view text) {
  InvalidatePrompt();
  editor_.Clear();
  if (plain_) {
    writer_.Write(PlainLine(text));
    return;
  }
  // No prompt after the last words of a session (Goodbye, the refusal before a close).
  std::string prompt = should_exit_.load() ? std::string() : GetPrompt();
  // The shell's own line ends are "\r\n"; texts from elsewhere (help, banners) may hold bare ones.
  writer_.CommandOutput(TerminalLines(text), prompt);
}

void WuzoSession::WriteCmdError(std::string_view text) {
  // Makes Run return 1 in command mode, whatever program_status_ holds. An interactive session
  // returns 0 regardless.
  command_failed_ = true;
  if (!plain_) {
    WriteCmdOutput(text);
    return;
  }
  InvalidatePrompt();
  editor_.Clear();
  writer_.WriteError(PlainLine(text));
}

void WuzoSession::WritePrompt() { writer_.Write(GetPrompt()); }

// --- editor events

void WuzoSession::OnEnter(std::string text) {
  std::string expanded = ExpandHistory(text);
  // Shows the line that will really run, but only when history expansion changed it.
  if (expanded != text) writer_.Write("\r\n" + expanded + "\r\n");
  ProcessInput(expanded);
  EndLineModes();
  editor_.ResetKeys();
}

void WuzoSession::OnEndOfInput() {
  // Set before the output so that WriteCmdOutput leaves out the prompt after the farewell.
  should_exit_.store(true);
  WriteCmdOutput("Goodbye!\r\n");
}

void WuzoSession::OnInterrupt() {
  EndLineModes();
  InvalidatePrompt();
}

void WuzoSession::SetUserPaused(bool paused) {
  user_paused_.store(paused);
  InvalidatePrompt();
}

void WuzoSession::OnTyped() {
  // Kept as a plain count of nanoseconds so that it fits an atomic shared with the clock's task;
  // the steady clock is unaffected by changes to the system time.
  last_typing_ns_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

}  // namespace nurv::shell::wuzo
