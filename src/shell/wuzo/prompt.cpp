#include "shell/wuzo/prompt.h"

#include <sys/stat.h>

#include <ctime>
#include <optional>

#include "config/display_width.h"
#include "shell/exec/capture.h"
#include "shell/wuzo/expand.h"

namespace nurv::shell::wuzo {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";

// The search resumes after the key in the source text, so a value that itself contains the key is
// not expanded again. The key must not be empty: it would match without advancing.
std::string ReplaceAll(std::string_view text, std::string_view key, std::string_view value) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(key, start);
    if (pos == std::string_view::npos) break;
    out.append(text.substr(start, pos - start));
    out.append(value);
    start = pos + key.size();
  }
  out.append(text.substr(start));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Renders segments for one build; git is asked once, on the first git segment.
class Renderer {
 public:
  // The clock is formatted once here, so the time drawn and the time recorded in the layout are
  // the same string.
  explicit Renderer(const PromptInputs& in) : in_(in), clock_(FormatClock(in.now)) {}

  std::string Render(const Segment& s) {
    if (s.type == "path")
      return ReplaceAll(s.template_text, "{{ .Path }}",
                        in_.cwd.empty() ? "?" : DisplayPath(in_.cwd, in_.home));
    if (s.type == "time") return ReplaceAll(s.template_text, "{{ .CurrentDate }}", clock_);
    if (s.type == "session") return ReplaceAll(s.template_text, "{{ .UserName }}", SessionName(in_.user));
    if (s.type == "git") {
      // An empty answer is stored too, so a second git segment does not ask again. Without a
      // branch the whole segment disappears, including the fixed text of its template.
      if (!branch_) branch_ = in_.git_branch ? StripControls(in_.git_branch()) : std::string();
      if (branch_->empty()) return {};
      return ReplaceAll(s.template_text, "{{ .HEAD }}", *branch_);
    }
    return s.template_text;
  }
  const std::string& clock() const { return clock_; }

 private:
  const PromptInputs& in_;
  std::string clock_;
  std::optional<std::string> branch_;
};

}  // namespace

std::string FormatClock(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string StripAnsi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      out.push_back(text[i]);
      continue;
    }
    // Leaves i on the closing letter, which the outer loop then steps over: "\x1b[1;32mhi" gives
    // "hi". With no letter left, the rest of the text is dropped.
    while (i + 1 < text.size()) {
      char c = text[++i];
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) break;
    }
  }
  return out;
}

int VisibleWidth(std::string_view text) { return config::DisplayWidth(StripAnsi(text)); }

std::string DisplayPath(std::string_view cwd, std::string_view home) {
  std::string path = AbbreviateHome(cwd, home);
  if (path.size() <= 40) return path;
  std::vector<std::string_view> parts;
  std::string_view v = path;
  for (;;) {
    size_t slash = v.find('/');
    parts.push_back(v.substr(0, slash));
    if (slash == std::string_view::npos) break;
    v.remove_prefix(slash + 1);
  }
  // A leading slash makes the first part empty: "/srv/data/projects/alpha/build/output/logs" is 42
  // bytes and becomes "/.../logs".
  if (parts.size() <= 3) return path;
  return std::string(parts.front()) + "/.../" + std::string(parts.back());
}

std::string SessionName(std::string_view user) {
  if (user.empty()) return "user";
  return std::string(user.substr(0, user.find(':')));
}

PromptLayout BuildPrompt(const Theme& theme, const PromptInputs& in) {
  PromptLayout out;
  Renderer r(in);
  int col = 0;
  for (size_t bi = 0; bi < theme.blocks.size(); ++bi) {
    const Block& block = theme.blocks[bi];
    // Empty segments are dropped before anything is drawn, because the separator below depends on
    // which segment is really next. The pointers refer into the theme.
    std::vector<std::pair<const Segment*, std::string>> visible;
    for (const auto& s : block.segments) {
      std::string text = r.Render(s);
      if (!text.empty()) visible.emplace_back(&s, std::move(text));
    }
    const bool powerline_block = block.style == "powerline";
    for (size_t k = 0; k < visible.size(); ++k) {
      const Segment& s = *visible[k].first;
      const std::string& text = visible[k].second;
      std::string fg = ForegroundSequence(s.foreground);
      std::string bg = BackgroundSequence(s.background);
      const bool powerline = powerline_block && s.style == "powerline";
      // Only the first visible time segment is recorded, and before its text is added to col, so
      // the column is where it starts. Its background is kept only if it is painted below.
      if (s.type == "time" && out.time_column < 0) {
        out.time_column = col;
        out.time_style = (powerline ? bg : std::string()) + fg + std::string(kBold);
        out.time_template = s.template_text;
        out.time_text = r.clock();
      }
      if (powerline) {
        out.text += bg + fg + std::string(kBold) + text;
        col += VisibleWidth(text);
        // The separator joins two colours: its background is the next segment's, its foreground
        // this one's. Its width counts as well: a 3-column text and a 1-column symbol put the next
        // segment at column 4.
        if (k + 1 < visible.size() && visible[k + 1].first->style == "powerline") {
          out.text += std::string(kReset) + BackgroundSequence(visible[k + 1].first->background) +
                      ForegroundSequence(s.background) + s.powerline_symbol;
          col += VisibleWidth(s.powerline_symbol);
        }
      } else {
        out.text += fg + std::string(kBold) + text + std::string(kReset);
        col += VisibleWidth(text);
      }
    }
    if (powerline_block && !visible.empty()) {
      const Segment* last = nullptr;
      for (const auto& [s, text] : visible)
        if (s->style == "powerline") last = s;
      if (last) {
        out.text += std::string(kReset) + ForegroundSequence(last->background) + last->powerline_symbol;
        col += VisibleWidth(last->powerline_symbol);
      }
    }
    if (!(bi + 1 == theme.blocks.size() && block.type == "newline")) out.text += kReset;
  }
  out.width = col;
  return out;
}

std::string ClockUpdate(PromptLayout& layout, std::string_view now_text) {
  if (layout.time_column < 0 || layout.time_text == now_text) return {};
  layout.time_text = std::string(now_text);
  // Terminal columns count from 1, so time_column 4 becomes "\x1b[5G". The layout already holds
  // the new time, so if the caller drops these bytes, a repeat call with the same time returns
  // nothing.
  std::string out = "\x1b[" + std::to_string(layout.time_column + 1) + "G";
  out += layout.time_style;
  out += ReplaceAll(layout.time_template, "{{ .CurrentDate }}", now_text);
  out += kReset;
  out += "\x1b[" + std::to_string(layout.width + 1) + "G";
  return out;
}

std::string GitBranch(const std::string& dir, const std::vector<std::string>& env,
                      std::chrono::milliseconds timeout, const std::optional<exec::RunAs>& run_as) {
  if (dir.empty()) return {};
  struct stat st {};
  if (dir == "/" && ::lstat("/.git", &st) != 0) return {};
  std::vector<std::string> git_env;
  git_env.reserve(env.size() + 2);
  for (const auto& e : env)
    if (!e.starts_with("GIT_TERMINAL_PROMPT=") && !e.starts_with("GIT_OPTIONAL_LOCKS=")) git_env.push_back(e);
  git_env.push_back("GIT_TERMINAL_PROMPT=0");
  git_env.push_back("GIT_OPTIONAL_LOCKS=0");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto run = [&](std::vector<std::string> args) -> std::string {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    exec::CaptureOptions opt;
    opt.argv = std::move(args);
    opt.dir = dir;
    opt.env = git_env;
    opt.timeout = left;
    opt.max_output = 4096;
    opt.run_as = run_as;
    auto out = exec::RunCapture(opt);
    return out ? std::string(TrimSpace(*out)) : std::string();
  };
  std::string branch = run({"git", "rev-parse", "--abbrev-ref", "HEAD"});
  if (branch != "HEAD") return branch;
  return run({"git", "rev-parse", "--short", "HEAD"});
}

const PromptLayout& PromptCache::Get(Clock::time_point now, const std::function<PromptLayout()>& build) {
  // Age counts from the now passed in, before build() runs, so a 300 ms build is reused for only
  // 200 ms more. The returned reference is to the cached layout, which the next rebuild
  // overwrites.
  if (!valid_ || now - built_ >= kMaxAge) {
    layout_ = build();
    built_ = now;
    valid_ = true;
  }
  return layout_;
}

}  // namespace nurv::shell::wuzo
