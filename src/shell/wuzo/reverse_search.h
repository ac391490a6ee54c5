// Incremental reverse search over the history (Ctrl+R). Every change of the query selects the newest
// match again; Ctrl+R steps to the next older match, Up and Down move through the matches (wrapping).
// Pure state: the line editor puts Selected() on the line and draws Prompt() before it.
//
// A character added to the query narrows the matches it had (each new match contains the old needle),
// so typing or pasting into the search filters the previous matches instead of walking the history
// again; the query is bounded by kMaxQuery bytes.
//
// Threads: owned by the shell's task.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nurv::shell::wuzo {

class ReverseSearch {
 public:
  // What the editor does after a byte.
  enum class Action {
    kRedraw,     // draw Prompt() and Selected() on the line
    kAccept,     // search ended: Selected() (or the untouched line) stays under the normal prompt
    kCancel,     // search ended: restore the line typed before it (Ctrl+G)
    kInterrupt,  // search ended by Ctrl+C: cancel, then the editor's Ctrl+C handling of the clock
    kLeave,      // Backspace on an empty query: search ended, the line as it stands
    kIgnore,     // nothing changes
  };

  static constexpr size_t kMaxQuery = 16384;

  bool active() const { return active_; }
  // Enters the mode with an empty query.
  void Start();
  // Leaves the mode (also when a command is dispatched).
  void Stop();

  // One byte typed during the search (escape sequences are the editor's; arrows come through Arrow).
  Action OnByte(unsigned char b, const std::vector<std::string>& history);
  // Up ('A') and Down ('B') during the search; kIgnore without matches.
  Action Arrow(char letter);

  const std::string& query() const { return query_; }
  // "(reverse-i-search)`q': " or "(failed reverse-i-search)`q': ".
  std::string Prompt() const;
  // The selected match; empty when there is none. With an empty query nothing is selected, and the
  // editor keeps the line that was on the screen when the search began.
  std::string Selected() const;
  const std::vector<std::string>& results() const { return results_; }

 private:
  void Search(const std::vector<std::string>& history);
  // After one character was added to a query that had matches: keeps those that still match.
  void Narrow();

  bool active_ = false;
  std::string query_;
  std::vector<std::string> results_;  // newest first, trimmed, no duplicates
  int index_ = -1;
};

}  // namespace nurv::shell::wuzo
