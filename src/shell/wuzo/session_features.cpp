// The session's history, reverse search, Tab completion, theme, prompt and live clock: the units of
// history.h, reverse_search.h, completion.h, theme.h, prompt.h and live_clock.h put to work on the
// session's state.
#include <fmt/format.h>

#include "access/validation.h"
#include "base/file.h"
#include "base/log.h"
#include "shell/wuzo/command_rules.h"
#include "shell/wuzo/expand.h"
#include "shell/wuzo/wuzo_shell.h"

namespace nurv::shell::wuzo {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long after the last typing a clock write is held back, so that a tick does not land between
// keystrokes.
constexpr auto kTypingQuiet = 200ms;

}  // namespace

void WuzoSession::SetUpFeatures() {
  const config::WuzoConfig& w = settings_.wuzo;
  std::vector<std::string> warnings;
  HistorySettings hs =
      ResolveHistorySettings(w.history_dir, w.history_max_entries, w.history_permissions, &warnings);
  history_ = History(hs.max_entries);
  // No file without a home to keep it in: the history then lasts as long as the session.
  if (!history_file_.empty()) {
    history_store_ = std::make_unique<wuzo::HistoryFile>(history_file_, hs.mode, hs.max_entries);
    if (auto loaded = history_store_->Load()) {
      history_.SetLoaded(std::move(*loaded));
    } else {
      log::Printf("[WARN] History file %s not loaded: %s", history_file_, loaded.error().Message());
    }
  }
  (void)LoadTheme();

  std::chrono::milliseconds period = options_.clock_period;
  if (period <= 0ms) {
    std::string warning;
    period = LiveClock::ClampPeriod(w.live_clock_interval_seconds, &warning);
    // A missing key reads as 0: warn only about a value somebody wrote.
    if (!warning.empty() && w.live_clock_interval_seconds != 0) warnings.push_back(warning);
  }
  for (const auto& line : warnings)
    if (!line.starts_with("wuzo.history_dir")) log::Printf("[WARN] %s", line);
  clock_surface_ = std::make_unique<ClockSurface>(*this);
  clock_ = std::make_unique<LiveClock>(ctx_.timers, *clock_surface_, period);
}

std::string WuzoSession::GetPrompt() {
  if (command_mode_) return {};
  const PromptLayout& layout = prompt_cache_.Get(Clock::now(), [&] {
    PromptInputs in;
    in.user = state_.Get("USER").value_or("");
    in.cwd = state_.Cwd();
    in.home = state_.Get("HOME").value_or("");
    in.now = std::chrono::system_clock::now();
    in.git_branch = [&] { return GitBranch(state_.Cwd(), state_.ChildEnv(), options_.git_timeout, RunAs()); };
    return BuildPrompt(theme_ ? *theme_ : BuiltinTheme(), in);
  });
  {
    std::lock_guard lock(screen_mu_);
    screen_layout_ = layout;
  }
  // Every prompt built is drawn, with the line after it: the editor counts its rows from there.
  editor_.NotePrompt(layout.width);
  return layout.text;
}

void WuzoSession::DrawClock(const std::function<std::string(PromptLayout&)>& draw) {
  auto lock = writer_.TryLock();
  if (!lock.owns_lock()) return;
  if (writer_.busy.load() || writer_.Broken() || should_exit_.load() || in_interactive_.load() ||
      user_paused_.load() || search_active_.load() || !editor_.Quiet())
    return;
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
  if (now_ns - std::chrono::nanoseconds(last_typing_ns_.load()) < kTypingQuiet) return;
  std::string bytes;
  {
    std::lock_guard screen(screen_mu_);
    bytes = draw(screen_layout_);
  }
  // Never waits: a client that is not taking data makes the clock skip ticks, and it ends the session
  // once what it was sent has not left by the session's write deadline.
  writer_.WriteNowLocked(bytes);
}

void WuzoSession::StartClock() {
  // Does nothing until SetUpFeatures has made the clock.
  if (clock_) clock_->Start();
}

void WuzoSession::StopClock() {
  if (clock_) clock_->Stop();
}

// --- history

std::string WuzoSession::ExpandHistory(const std::string& line) { return history_.Expand(line); }

void WuzoSession::AddToHistory(const std::string& line) {
  // The file is touched only when the history reports that it took the line.
  if (history_.Add(line)) SaveHistory();
}

void WuzoSession::SaveHistory() {
  // Returning before TakeUnsaved leaves the entries marked as unsaved.
  if (!history_store_) return;
  std::vector<std::string> entries = history_.TakeUnsaved();
  if (entries.empty()) return;
  const std::string dir = file::Dir(history_file_);
  if (auto s = file::MakeDirs(dir, 0700); !s) {
    log::Printf("[ERROR] Failed to create history directory %s: %s", dir, s.error().Message());
    return;
  }
  if (auto s = history_store_->Append(entries); !s)
    log::Printf("[ERROR] Failed to save history to %s: %s", history_file_, s.error().Message());
}

void WuzoSession::CmdHistory(const std::vector<std::string>& args) {
  if (args.size() > 1 && args[1] == "-c") {
    history_.Clear();
    if (!history_store_) return;
    if (auto s = history_store_->Clear(); !s)
      log::Printf("[ERROR] Failed to clear history file %s: %s", history_file_, s.error().Message());
    return;
  }
  // One listing, one closing prompt.
  std::string text;
  const auto& entries = history_.entries();
  for (size_t i = 0; i < entries.size(); ++i) text += fmt::format("{}  {}\r\n", i + 1, entries[i]);
  if (!text.empty()) WriteCmdOutput(text);
}

void WuzoSession::OnHistory(bool older) {
  // Up is given the current text, since the first step away from the line would otherwise lose it.
  // No result leaves the line as it is.
  auto line = older ? history_.Up(editor_.Text()) : history_.Down();
  if (line) editor_.SetLine(*line);
}

void WuzoSession::EndLineModes() {
  history_.ResetBrowsing();
  tab_.Reset();
  StopSearch();
}

// --- reverse search
//
// The search's screen is a view of the line editor: "(reverse-i-search)`query': match". A change is
// noted per key and drawn once per read (DrawSearchChange), as the change from what is on the screen,
// so a paste into the search costs output in proportion to its length.

void WuzoSession::OnReverseSearch() {
  search_.Start();
  search_active_.store(true);
  search_changed_ = false;
  if (!editor_.Empty() && history_.saved_line().empty()) history_.saved_line() = editor_.Text();
  editor_.BeginView(search_.Prompt() + editor_.Text());
}

void WuzoSession::StopSearch() {
  search_.Stop();
  search_active_.store(false);
  search_changed_ = false;
  editor_.EndView();
}

// The selected match goes on the line (an empty one with an empty query).
void WuzoSession::TakeSearchLine() {
  if (search_changed_) editor_.SetLineQuiet(search_.Selected());
  search_changed_ = false;
}

void WuzoSession::RedrawSearch() {
  TakeSearchLine();
  editor_.BeginView(search_.Prompt() + editor_.Text());
}

void WuzoSession::DrawSearchChange() {
  if (!search_active_.load() || !search_changed_) return;
  TakeSearchLine();
  editor_.SetView(search_.Prompt() + editor_.Text());
  editor_.Flush();
}

void WuzoSession::OnSearchByte(uint8_t b) {
  using Action = ReverseSearch::Action;
  const Action a = search_.OnByte(b, history_.entries());
  switch (a) {
    case Action::kRedraw:
      search_changed_ = true;
      return;
    case Action::kIgnore:
      return;
    case Action::kAccept:
    case Action::kLeave:
      // The match (or the line as it stands) stays under the normal prompt; Enter again runs it.
      TakeSearchLine();
      StopSearch();
      editor_.Refresh();
      return;
    case Action::kCancel:
    case Action::kInterrupt: {
      StopSearch();
      std::string before = std::move(history_.saved_line());
      history_.saved_line().clear();
      editor_.SetLineQuiet(before);
      if (a == Action::kInterrupt || user_paused_.load()) SetUserPaused(false);
      editor_.Refresh();
      return;
    }
  }
}

void WuzoSession::OnSearchKey(KeyKind key) {
  if (key == KeyKind::kHome || key == KeyKind::kEnd) {
    // As in other shells: the search ends with the match on the line and the cursor moves.
    TakeSearchLine();
    StopSearch();
    editor_.SetLine(editor_.Text(), key == KeyKind::kHome ? 0 : LineEditor::kEnd);
    return;
  }
  if (key != KeyKind::kUp && key != KeyKind::kDown) return;
  if (search_.Arrow(key == KeyKind::kUp ? 'A' : 'B') == ReverseSearch::Action::kRedraw) search_changed_ = true;
}

// --- completion

void WuzoSession::OnTab() {
  CompletionEnv env;
  env.cwd = state_.Cwd();
  env.home = state_.Get("HOME").value_or("");
  env.expand_tilde = [this](std::string_view word) -> std::optional<std::string> {
    std::string e =
        ExpandPath(word, state_, [this](const std::string& user) { return LookupUserHome(user); });
    if (e == word) return std::nullopt;
    return e;
  };
  // The word before the cursor is completed; what follows the cursor stays after it.
  auto o = tab_.OnTab(editor_.TextBeforeCursor(), env, Clock::now());
  switch (o.kind) {
    case TabCompleter::Outcome::Kind::kBell:
      writer_.Write("\x07");
      return;
    case TabCompleter::Outcome::Kind::kLine: {
      size_t chars = 0;
      for (char c : o.line)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
      editor_.SetLine(o.line + editor_.TextAfterCursor(), chars);
      return;
    }
    case TabCompleter::Outcome::Kind::kListing:
      editor_.WriteBelow(TerminalLines(o.listing));
      return;
  }
}

// --- theme

std::string WuzoSession::LoadTheme() {
  theme_ = BuiltinThemePtr();
  auto home = state_.Get("HOME");
  if (!home || home->empty()) return {};
  const std::string& setting =
      settings_.wuzo.theme_file.empty() ? "~/.wuzo_theme.json" : settings_.wuzo.theme_file;
  const std::string path = ThemeFilePath(setting, *home);
  auto loaded = LoadThemeFile(path);
  if (loaded) {
    theme_ = std::make_shared<const Theme>(std::move(*loaded));
    return {};
  }
  if (loaded.error().Is(ErrorKind::kNotFound)) return {};
  std::string notice = "theme file " + path + " not used, built-in theme instead: " + loaded.error().Message();
  log::Printf("[WARN] %s", notice);
  return notice;
}

void WuzoSession::CmdTheme(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    WriteCmdOutput("Current theme loaded. Use 'theme export' to save, 'theme reload' to reload\r\n");
    return;
  }
  auto sub = access::Sanitize(args[1], kWordRules, "theme subcommand");
  if (!sub) {
    WriteCmdError("theme: " + sub.error().Message() + "\r\n");
    return;
  }
  if (*sub == "reload") {
    const std::string notice = LoadTheme();
    InvalidatePrompt();
    if (notice.empty())
      WriteCmdOutput("Theme reloaded\r\n");
    else
      WriteCmdError("theme: " + notice + "\r\n");
  } else if (*sub == "export") {
    // To the file a reload reads, so that export followed by reload gives back the same theme.
    auto home = state_.Get("HOME").value_or("");
    const std::string& setting =
        settings_.wuzo.theme_file.empty() ? "~/.wuzo_theme.json" : settings_.wuzo.theme_file;
    const std::string path = ThemeFilePath(setting, home);
    if (auto s = SaveThemeFile(theme_ ? *theme_ : BuiltinTheme(), path); !s)
      WriteCmdError("Error saving theme: " + s.error().Message() + "\r\n");
    else
      WriteCmdOutput("Theme exported to " + path + "\r\n");
  } else {
    WriteCmdError("Usage: theme [export|reload]\r\n");
  }
}

}  // namespace nurv::shell::wuzo
