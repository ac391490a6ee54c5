// Tab completion: command words for the first word, paths (relative to the session's working
// directory) for later ones, the common prefix of several matches and the listing on a second Tab.
//
// Each directory entry is looked up at most once (its d_type, else one stat), candidates are sorted
// on the stored flag and lowered name, the common prefix is cut only between characters, names that
// the line editor could not reproduce (control characters, non-ASCII) are not offered, and a name with
// blanks goes on the line in double quotes. A partial word containing ".." gives no candidates: the
// shell refuses such arguments.
//
// Threads: a TabCompleter belongs to its shell's task.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nurv::shell::wuzo {

struct CompletionEnv {
  std::string cwd;   // the session's working directory (absolute)
  std::string home;  // the user's home directory; empty when unknown
  // Expands a word beginning with "~" to an absolute path; nothing when it cannot. When unset, only
  // "~" and "~/..." are expanded, through home.
  std::function<std::optional<std::string>(std::string_view)> expand_tilde;
};

// The 17 words offered for the first word.
const std::vector<std::string>& CompletionWords();

struct Candidate {
  std::string text;  // as it goes on the line, unquoted; directories end with "/"
  bool dir = false;
  bool path = false;  // a file-system entry (a command word otherwise)
};

std::vector<Candidate> GetCompletions(std::string_view line, const CompletionEnv& env);
// Entries matching the line's last word (or all, when the line ends with a blank).
std::vector<Candidate> ListPathCandidates(std::string_view line, const CompletionEnv& env);
// The longest common prefix, compared without regard to ASCII case, cut between code points; keeps
// the first candidate's case.
std::string CommonPrefix(const std::vector<std::string>& candidates);

class TabCompleter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kDoubleTab = std::chrono::milliseconds(500);
  static constexpr size_t kMaxListed = 1000;

  struct Outcome {
    enum class Kind { kBell, kLine, kListing } kind = Kind::kBell;
    std::string line;     // kLine: the new line (cursor at its end)
    std::string listing;  // kListing: "\r\n" and one candidate per "\r\n"-ended line; the editor then
                          // writes the prompt and the unchanged line
  };

  Outcome OnTab(std::string_view line, const CompletionEnv& env, Clock::time_point now);
  // Tabs stop counting as a row (a line entered, Ctrl+C, after every command).
  void Reset() { count_ = 0; }

 private:
  int count_ = 0;
  Clock::time_point last_{};
};

}  // namespace nurv::shell::wuzo
