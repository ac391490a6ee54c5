// Command history of one user: the list in memory, its file, Up/Down browsing and "!" expansion.
//
// The file is shared by every session of the user: entries joined by "\n" with no final line feed.
// Sessions never rewrite each other's work: a save appends only the entries this session has not
// written yet, under an exclusive lock on a lock file beside the history file; when the file then holds
// more entries than the limit it is replaced by its newest entries through a temporary file and a
// rename. Loading takes the shared lock, reads regular files only, without blocking, and at most a
// bounded tail. Entries holding anything but printable ASCII are never loaded (the line editor cannot
// have typed them, and replaying them could drive the terminal).
//
// Threads: a History belongs to its shell's task.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nurv::shell::wuzo {

// The history settings with unusable values replaced: a permission text that is not octal (or empty)
// gives 0600, a limit of 0 or below gives 1000, an empty directory "history". Each replacement adds a
// line to warnings.
struct HistorySettings {
  std::string dir;
  mode_t mode = 0600;
  size_t max_entries = 1000;
};
HistorySettings ResolveHistorySettings(std::string_view dir, int64_t max_entries,
                                       std::string_view permissions, std::vector<std::string>* warnings);

// ".wuzo_history_" + user under dir.
std::string HistoryFilePath(const std::string& dir, std::string_view user);

// True for text made only of printable ASCII (0x20 to 0x7E).
bool IsPrintableAscii(std::string_view text);

class HistoryFile {
 public:
  static constexpr size_t kDefaultMaxRead = 16u << 20;

  HistoryFile(std::string path, mode_t mode, size_t max_entries, size_t max_read = kDefaultMaxRead);

  const std::string& path() const { return path_; }

  // The entries in file order, trimmed, blanks and unprintable entries dropped. A missing file gives
  // none; a file that is not a regular file fails (the caller logs it and goes on with none). Only the
  // newest max_read bytes of a larger file are read.
  Result<std::vector<std::string>> Load() const;
  // Appends entries (oldest first), then trims the file to the newest max_entries when it holds more.
  Status Append(const std::vector<std::string>& entries) const;
  // Empties the file.
  Status Clear() const;

 private:
  std::string path_;
  mode_t mode_;
  size_t max_entries_;
  size_t max_read_;
};

class History {
 public:
  explicit History(size_t max_entries) : max_entries_(max_entries == 0 ? 1 : max_entries) {}

  // Loaded entries are kept whole (the limit applies to appends, one entry dropped per entry added).
  void SetLoaded(std::vector<std::string> entries);
  // Records a command unless it equals the newest entry or is not printable ASCII; true when added.
  bool Add(std::string_view command);
  void Clear();
  const std::vector<std::string>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }

  // The entries added since the last TakeUnsaved (oldest first), for HistoryFile::Append.
  std::vector<std::string> TakeUnsaved();

  // "!" forms of a whole line: "!!" the newest entry; "!n" entry n counted from 1 (oldest); "!:0" the
  // newest entry's first word, "!:1" and "!^" its second, "!$" its last; "!text" the newest entry that
  // begins with text. A form that finds nothing leaves the line unchanged, as does any other line.
  std::string Expand(std::string_view line) const;

  // Up/Down browsing. Up returns the entry to put on the line (saving line first when browsing starts)
  // or nothing at the oldest entry; Down returns the next newer entry, the saved line after the newest,
  // or nothing when not browsing.
  std::optional<std::string> Up(std::string_view line);
  std::optional<std::string> Down();
  bool browsing() const { return index_ >= 0; }
  // Ends browsing (a line entered, Ctrl+C, after every command).
  void ResetBrowsing();
  // The line typed before browsing or a search began (the search uses the same slot).
  std::string& saved_line() { return saved_line_; }

 private:
  std::vector<std::string> entries_;
  size_t max_entries_;
  size_t unsaved_ = 0;  // entries at the end of entries_ not yet handed to the file
  int index_ = -1;      // 0 = newest while browsing
  std::string saved_line_;
};

}  // namespace nurv::shell::wuzo
