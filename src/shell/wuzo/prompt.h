// The prompt: segments of the theme rendered for one session, and the layout of what was drawn, which
// the live clock uses to redraw the time in place.
//
// One build renders every segment once, runs git at most once (with a time limit) and records the
// time segment's column and the prompt's width by the same rule that placed them, so the clock can
// never draw one column off.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/exec/child.h"
#include "shell/wuzo/theme.h"

namespace nurv::shell::wuzo {

// What a prompt shows of the session.
struct PromptInputs {
  std::string user;  // the table's USER
  std::string cwd;   // the session's working directory; empty when unknown
  std::string home;  // the user's home directory; empty when unknown
  std::chrono::system_clock::time_point now;
  // The branch for the git segment; called at most once per build, and only when the theme has a git
  // segment. Empty: no branch.
  std::function<std::string()> git_branch;
};

// The prompt as drawn, with what the clock needs to redraw the time alone.
struct PromptLayout {
  std::string text;
  int width = 0;           // visible columns
  int time_column = -1;    // 0-based column of the time segment; -1 when it has none visible
  std::string time_style;  // background, foreground and bold sequences of the time segment
  std::string time_template;
  std::string time_text;  // the time shown, "HH:MM:SS"
};

PromptLayout BuildPrompt(const Theme& theme, const PromptInputs& in);

// The bytes that redraw the time as now_text at the recorded column and put the cursor back after the
// prompt, in one piece; empty when the layout has no time segment or already shows now_text. Records
// now_text as shown.
std::string ClockUpdate(PromptLayout& layout, std::string_view now_text);

// "HH:MM:SS", local time, 24-hour clock.
std::string FormatClock(std::chrono::system_clock::time_point t);

// Removes each escape byte with what follows it up to and including the next ASCII letter.
std::string StripAnsi(std::string_view text);
// Terminal columns of a text after StripAnsi.
int VisibleWidth(std::string_view text);

// The path segment's text: home abbreviated, then shortened to first part, "/.../", last part when
// longer than 40 bytes with more than three parts.
std::string DisplayPath(std::string_view cwd, std::string_view home);
// The session segment's name: USER before its first ":", "user" when empty.
std::string SessionName(std::string_view user);

// The branch of the repository at dir: "git rev-parse --abbrev-ref HEAD", the short hash on a
// detached head, empty outside a repository, on failure and when git has not answered within timeout
// (both runs together). env is the session's environment ("NAME=value"); git never prompts and takes
// no optional locks. git runs as run_as when it is given (the session's account: a repository's
// configuration can make git run programs of its own).
std::string GitBranch(const std::string& dir, const std::vector<std::string>& env,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(1000),
                      const std::optional<exec::RunAs>& run_as = std::nullopt);

// The half-second cache of the prompt: bursts of redraws share one build.
class PromptCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kMaxAge = std::chrono::milliseconds(500);

  // The cached layout when it is younger than kMaxAge, else build()'s result, kept.
  const PromptLayout& Get(Clock::time_point now, const std::function<PromptLayout()>& build);
  void Invalidate() { valid_ = false; }

 private:
  PromptLayout layout_;
  Clock::time_point built_{};
  bool valid_ = false;
};

}  // namespace nurv::shell::wuzo
