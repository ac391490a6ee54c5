/*
 * Turns the line typed so far into candidates and decides what a Tab does with them.
 * GetCompletions picks command words or paths; for paths, Locate splits the partial word into a
 * directory and a name prefix, Scan reads that directory, and CandidateText puts the matches in
 * the form the line should show. OnTab then completes a single match, extends the line by the
 * common prefix of several, or lists them on a quick second Tab. The only state kept between calls
 * is the Tab count and the time of the last Tab.
 */
#include "shell/wuzo/completion.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "base/file.h"
#include "base/text.h"
#include "shell/wuzo/expand.h"
#include "shell/wuzo/history.h"
#include "shell/wuzo/prompt.h"

namespace nurv::shell::wuzo {
namespace {

// Folds A to Z alone, whatever the locale, and leaves the bytes of multi-byte characters as they
// are.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (prefix.size() > s.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (LowerAscii(s[i]) != LowerAscii(prefix[i])) return false;
  return true;
}

// Lexical clean for paths without "..": drops "." elements and repeated slashes.
std::string Clean(std::string_view path) {
  bool absolute = !path.empty() && path.front() == '/';
  // For example "./a//b/" becomes "a/b", "/" stays "/", and an empty path becomes ".".
  std::string out = absolute ? "/" : "";
  size_t i = 0;
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    std::string_view part =
        path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out.push_back('/');
      out.append(part);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out.empty() ? "." : out;
}

// stat follows symbolic links, so a link to a directory counts as one; a dangling link or a failed
// lookup counts as no directory.
bool IsDirAt(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> DefaultTilde(std::string_view word, std::string_view home) {
  if (home.empty()) return std::nullopt;
  if (word == "~") return std::string(home);
  if (word.starts_with("~/")) return file::Join(home, word.substr(2));
  // Other users' forms such as "~name" need the caller's expand_tilde.
  return std::nullopt;
}

struct Location {
  std::string dir;     // typed form: "" (the working directory), relative or absolute
  std::string abs;     // where to list
  std::string prefix;  // what names must begin with
  bool tilde = false;  // typed with "~": candidates keep that form
};

// Splits the partial word into where to look and what to match. "src/ma" gives dir "src/" and
// prefix "ma"; "src", if it is a directory, gives dir "src" and an empty prefix, so its contents
// are offered; if it is not, it becomes the prefix in the working directory.
std::optional<Location> Locate(std::string_view partial, const CompletionEnv& env) {
  // ".." is refused by the shell's argument check; a candidate for it could only mislead.
  if (partial.find("..") != std::string_view::npos) return std::nullopt;
  Location loc;
  std::string expanded(partial);
  if (partial.starts_with("~")) {
    auto e = env.expand_tilde ? env.expand_tilde(partial) : DefaultTilde(partial, env.home);
    if (!e) return std::nullopt;
    expanded = *e;
    // The slash asks for the contents, so it must survive expansion; without it a path that is no
    // directory would be split into parent and prefix.
    if (partial.ends_with("/") && !expanded.ends_with("/")) expanded.push_back('/');
    loc.tilde = true;
  }
  auto absolute = [&](const std::string& p) { return p.starts_with("/") ? p : file::Join(env.cwd, p); };
  if (expanded.empty()) {
  } else if (expanded.ends_with("/") || IsDirAt(absolute(expanded))) {
    loc.dir = expanded;
  } else {
    size_t slash = expanded.rfind('/');
    if (slash != std::string::npos) {
      // The slash stays in dir, so "/et" yields "/" and not the empty string that stands for the
      // working directory.
      loc.dir = expanded.substr(0, slash + 1);
      loc.prefix = expanded.substr(slash + 1);
    } else {
      loc.prefix = expanded;
    }
  }
  loc.abs = loc.dir.empty() ? env.cwd : absolute(loc.dir);
  return loc;
}

// A path below the working directory is shown relative to it: with cwd "/home/u/p", the entry
// "/home/u/p/src/a.c" becomes "src/a.c". Words typed with "~" skip that step.
std::string CandidateText(const Location& loc, std::string_view name, const CompletionEnv& env) {
  if (loc.dir.empty()) return std::string(name);
  std::string path = Clean(file::Join(loc.dir, name));
  if (!path.starts_with("/")) return path;
  if (!loc.tilde) {
    std::string cwd = Clean(env.cwd);
    // The root already ends in the slash that the test below expects after cwd, so it needs its
    // own case.
    if (cwd == "/") return path.substr(1);
    // The slash test keeps "/home/user/x" from counting as below "/home/u".
    if (path.starts_with(cwd) && path.size() > cwd.size() && path[cwd.size()] == '/')
      return path.substr(cwd.size() + 1);
  }
  return AbbreviateHome(path, env.home);
}

std::vector<Candidate> Scan(const Location& loc, const CompletionEnv& env) {
  std::vector<Candidate> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(loc.abs.c_str()), ::closedir);
  // A directory that cannot be opened simply offers nothing.
  if (!d) return out;
  const bool show_hidden = loc.prefix.starts_with(".");
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name.starts_with(".") && !show_hidden) continue;
    if (!loc.prefix.empty() && !StartsWithFold(name, loc.prefix)) continue;
    // A name the editor cannot type would be refused on the line, and control bytes would reach the
    // terminal in the listing.
    if (!IsPrintableAscii(name)) continue;
    bool dir = e->d_type == DT_DIR;
    // The entry type says nothing about a link's target, and some file systems report no type, so
    // these two need a stat.
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) dir = IsDirAt(file::Join(loc.abs, name));
    Candidate c{CandidateText(loc, name, env), dir, true};
    if (dir) c.text.push_back('/');
    out.push_back(std::move(c));
  }
  // The lowered names are built once and sorted with their index, which spares lowering them in
  // each comparison. Directories come first.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) keys.emplace_back(Lower(out[i].text), i);
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (out[a.second].dir != out[b.second].dir) return out[a.second].dir;
    return a.first < b.first;
  });
  std::vector<Candidate> sorted;
  sorted.reserve(out.size());
  for (const auto& k : keys) sorted.push_back(std::move(out[k.second]));
  return sorted;
}

// The words are rejoined with single blanks, so "cat  a fo" with "foo.c " becomes "cat a foo.c ".
std::string ReplaceLastWord(std::string_view line, std::string_view word) {
  auto words = AsciiFields(line);
  if (words.empty()) return std::string(line);
  std::string out;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    out.append(words[i]);
    out.push_back(' ');
  }
  out.append(word);
  return out;
}

}  // namespace

const std::vector<std::string>& CompletionWords() {
  static const std::vector<std::string> words{"cd",    "ls",      "cat",    "rm",    "mkdir", "touch",
                                              "pwd",   "echo",    "export", "unset", "env",   "exit",
                                              "clear", "history", "theme",  "help",  "shell"};
  return words;
}

std::vector<Candidate> ListPathCandidates(std::string_view line, const CompletionEnv& env) {
  std::string_view partial;
  if (!line.empty() && !IsAsciiSpace(line.back())) {
    auto words = AsciiFields(line);
    if (!words.empty()) partial = words.back();
  }
  auto loc = Locate(partial, env);
  if (!loc) return {};
  return Scan(*loc, env);
}

std::vector<Candidate> GetCompletions(std::string_view line, const CompletionEnv& env) {
  auto words = AsciiFields(line);
  std::vector<Candidate> out;
  if (words.empty()) {
    for (const auto& w : CompletionWords()) out.push_back({w, false});
    return out;
  }
  // The directories to go on with are shown by OnTab on the second Tab.
  if (TrimAsciiSpace(line) == "cd") return {{"cd ", false}};
  if (words.size() > 1) return ListPathCandidates(line, env);
  // A blank after the only word starts a new argument, so the whole working directory is offered.
  if (IsAsciiSpace(line.back())) return ListPathCandidates("", env);
  for (const auto& w : CompletionWords())
    if (w.starts_with(words[0])) out.push_back({w, false});
  return out;
}

std::string CommonPrefix(const std::vector<std::string>& candidates) {
  if (candidates.empty()) return {};
  std::string_view first = candidates[0];
  size_t len = first.size();
  // len can only shrink: "Makefile" and "make.log" agree on four characters and give "Make".
  for (size_t i = 1; i < candidates.size() && len > 0; ++i) {
    std::string_view c = candidates[i];
    size_t n = 0;
    while (n < len && n < c.size() && LowerAscii(first[n]) == LowerAscii(c[n])) ++n;
    len = n;
  }
  // Never end inside a character: back off to the start of a cut multi-byte sequence.
  while (len > 0 && len < first.size() && (static_cast<unsigned char>(first[len]) & 0xC0) == 0x80) --len;
  return std::string(first.substr(0, len));
}

TabCompleter::Outcome TabCompleter::OnTab(std::string_view line, const CompletionEnv& env,
                                          Clock::time_point now) {
  using Kind = Outcome::Kind;
  auto candidates = GetCompletions(line, env);
  // Each Tab is measured from the one before: presses at 0, 400 and 800 ms count 1, 2 and 3, and
  // one at 1300 ms starts again at 1, since the gap must be under 500 ms.
  count_ = (count_ > 0 && now - last_ < kDoubleTab) ? count_ + 1 : 1;
  last_ = now;

  auto listing = [](const std::vector<Candidate>& list) {
    Outcome o{Kind::kListing, {}, "\r\n"};
    // With 1200 matches, 1000 are listed, followed by "... and 200 more".
    size_t shown = std::min(list.size(), kMaxListed);
    for (size_t i = 0; i < shown; ++i) o.listing += list[i].text + "\r\n";
    if (list.size() > shown) o.listing += "... and " + std::to_string(list.size() - shown) + " more\r\n";
    return o;
  };

  std::string_view trimmed = TrimAsciiSpace(line);
  if (count_ > 1 && (trimmed == "cd" || line.starts_with("cd "))) {
    // The directories the typed partial could go on with (the working directory's for a bare "cd").
    auto all = trimmed == "cd" ? ListPathCandidates("", env) : ListPathCandidates(line, env);
    std::vector<Candidate> dirs;
    // If no directory matches, the ordinary handling below goes on.
    for (auto& c : all)
      if (c.dir) dirs.push_back(std::move(c));
    if (!dirs.empty()) return listing(dirs);
  }
  if (candidates.empty()) return {};
  if (candidates.size() == 1) {
    const Candidate& one = candidates[0];
    const std::string& c = one.text;
    std::string finished = c;
    if (one.path && c.find(' ') != std::string::npos) {
      // The splitter honours double quotes: the name stays one argument.
      finished = c.ends_with("/") ? "\"" + c + "\"" : "\"" + c + "\" ";
    } else if (!c.ends_with("/") && !c.ends_with(" ")) {
      // A finished word gets a blank; a directory gets none, so that the user can type on into it.
      finished += " ";
    }
    // After a blank the candidate is a new argument and is appended. For "cd" it is the command
    // word itself, which must replace the line instead.
    if (!line.empty() && IsAsciiSpace(line.back()) && trimmed != "cd")
      return {Kind::kLine, std::string(line) + finished, {}};
    if (AsciiFields(line).size() <= 1) return {Kind::kLine, (one.path ? finished : c + " "), {}};
    return {Kind::kLine, ReplaceLastWord(line, finished), {}};
  }
  if (count_ > 1) return listing(candidates);
  std::vector<std::string> texts;
  texts.reserve(candidates.size());
  for (const auto& c : candidates) texts.push_back(c.text);
  std::string p = CommonPrefix(texts);
  // A prefix with a blank cannot be put on the line without closing a quote the user has to reopen.
  if (p.empty() || p == line || p.find(' ') != std::string::npos) return {};
  // The line cannot be empty here: an empty one offers all command words, which share no first
  // letter, so p was empty above.
  if (IsAsciiSpace(line.back())) return {Kind::kLine, std::string(line) + p, {}};
  return {Kind::kLine, ReplaceLastWord(line, p), {}};
}

}  // namespace nurv::shell::wuzo
