#include "shell/wuzo/history.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include "base/file.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace nurv::shell::wuzo {
namespace {

using namespace std::chrono_literals;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) CloseDescriptor(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// An advisory lock on path + ".lock", held for the object's life. Other sessions hold it only for the
// few microseconds of a save, so a lock still busy after two seconds means something is stuck: give up
// rather than freeze the shell.
class FileLock {
 public:
  static Result<std::unique_ptr<FileLock>> Take(const std::string& path, mode_t mode, int op) {
    // The lock sits on a separate file because a trim replaces the history file by rename: a lock
    // on the old file would not exclude a session that opens the new one.
    std::string lock_path = path + ".lock";
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
    if (fd < 0) return Fail(ErrnoError("open " + lock_path, errno));
    auto lock = std::unique_ptr<FileLock>(new FileLock(fd));
    const auto give_up = std::chrono::steady_clock::now() + 2s;
    while (::flock(fd, op | LOCK_NB) != 0) {
      // Busy and interrupted both lead to another try after 5 ms; other errors end the wait at
      // once.
      if (errno != EWOULDBLOCK && errno != EINTR) return Fail(ErrnoError("lock " + lock_path, errno));
      if (std::chrono::steady_clock::now() >= give_up)
        return Fail("lock " + lock_path + ": still held by another session", ErrorKind::kTimeout);
      std::this_thread::sleep_for(5ms);
    }
    return lock;
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  Fd fd_;  // closing it releases the lock
};

// Reads at most max_read bytes from the end of a regular file opened as fd.
Result<std::string> ReadTail(int fd, const std::string& path, size_t max_read) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(path + " is not a regular file");
  off_t start = 0;
  if (static_cast<uint64_t>(st.st_size) > max_read) start = st.st_size - static_cast<off_t>(max_read);
  std::string data;
  data.resize(std::min<uint64_t>(static_cast<uint64_t>(st.st_size - start), max_read));
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::pread(fd, data.data() + got, data.size() - got, start + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("read " + path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  if (start > 0) {
    // The first line was cut by the bound: drop it whole.
    size_t nl = data.find('\n');
    data.erase(0, nl == std::string::npos ? data.size() : nl + 1);
  }
  return data;
}

std::vector<std::string> SplitEntries(std::string_view data) {
  std::vector<std::string> out;
  size_t start = 0;
  // With "<=", data ending in a line feed gives one last empty piece, which is dropped below like
  // blank lines.
  while (start <= data.size()) {
    size_t nl = data.find('\n', start);
    std::string_view piece =
        data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    piece = TrimAsciiSpace(piece);
    if (!piece.empty() && IsPrintableAscii(piece)) out.emplace_back(piece);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string JoinEntries(const std::vector<std::string>& entries, size_t from) {
  std::string out;
  for (size_t i = from; i < entries.size(); ++i) {
    if (i > from) out.push_back('\n');
    out += entries[i];
  }
  return out;
}

}  // namespace

HistorySettings ResolveHistorySettings(std::string_view dir, int64_t max_entries,
                                       std::string_view permissions, std::vector<std::string>* warnings) {
  HistorySettings s;
  s.dir = dir.empty() ? "history" : std::string(dir);
  if (dir.empty() && warnings) warnings->push_back("wuzo.history_dir is empty; using \"history\"");
  if (max_entries <= 0) {
    if (warnings)
      warnings->push_back("wuzo.history_max_entries " + std::to_string(max_entries) +
                          " is not above 0; using 1000");
  } else {
    s.max_entries = static_cast<size_t>(max_entries);
  }
  // Mode 0 would lock the owner out of the file: history lost at the next load and every save failing.
  auto mode = file::ParseOctalMode(permissions);
  if (mode && *mode != 0) {
    s.mode = *mode;
  } else if (warnings) {
    warnings->push_back("wuzo.history_permissions \"" + std::string(permissions) +
                        "\" is not a usable octal mode; using 0600");
  }
  return s;
}

std::string HistoryFilePath(const std::string& dir, std::string_view user) {
  return file::Join(dir, ".wuzo_history_" + std::string(user));
}

// Empty text passes, so SplitEntries and Add test for emptiness themselves. A UTF-8 character
// outside ASCII fails because its bytes are all above 0x7E.
bool IsPrintableAscii(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

HistoryFile::HistoryFile(std::string path, mode_t mode, size_t max_entries, size_t max_read)
    : path_(std::move(path)),
      mode_(mode),
      max_entries_(max_entries == 0 ? 1 : max_entries),
      max_read_(max_read) {}

Result<std::vector<std::string>> HistoryFile::Load() const {
  if (!file::Exists(path_)) return std::vector<std::string>{};
  // Readers do not need the lock to be safe (trims are renames), but waiting for a save in progress
  // keeps its entries. A lock that cannot be had (a read-only directory) does not stop the load.
  auto lock = FileLock::Take(path_, mode_, LOCK_SH);
  // O_NONBLOCK: a FIFO at this path must not hold the session start.
  Fd fd(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    // The file can disappear between the check above and this open; that still counts as no
    // history.
    if (errno == ENOENT) return std::vector<std::string>{};
    return Fail(ErrnoError("open " + path_, errno));
  }
  auto data = ReadTail(fd.get(), path_, max_read_);
  if (!data) return Fail(data.error());
  return SplitEntries(*data);
}

// Adds the entries and trims under one exclusive lock, so a save by another session cannot fall
// between reading the tail and replacing the file.
Status HistoryFile::Append(const std::vector<std::string>& entries) const {
  if (entries.empty()) return Ok();
  auto lock = FileLock::Take(path_, mode_, LOCK_EX);
  if (!lock) return Fail(lock.error());
  Fd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
               mode_));
  if (fd.get() < 0) return Fail(ErrnoError("open " + path_, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat " + path_, errno));
  if (!S_ISREG(st.st_mode)) return Fail(path_ + " is not a regular file");
  std::string text = JoinEntries(entries, 0);
  // The file has no final line feed, so the separator goes in front: "ls" followed by "pwd"
  // becomes "ls\npwd". Without it the two would merge into one entry.
  if (st.st_size > 0) text.insert(text.begin(), '\n');
  if (auto w = file::WriteAll(fd.get(), text, "write " + path_); !w) return w;
  // The configured mode holds for a file made before the setting changed, too.
  if ((st.st_mode & 07777) != mode_ && ::fchmod(fd.get(), mode_) != 0)
    return Fail(ErrnoError("chmod " + path_, errno));

  auto all = ReadTail(fd.get(), path_, max_read_);
  if (!all) return Fail(all.error());
  std::vector<std::string> kept = SplitEntries(*all);
  if (kept.size() <= max_entries_) return Ok();
  // With 1005 entries and a limit of 1000, joining starts at index 5 and the oldest five go.
  return file::WriteAtomic(path_, JoinEntries(kept, kept.size() - max_entries_), mode_);
}

Status HistoryFile::Clear() const {
  // Without the lock, a session already past its open could append to the file being replaced and
  // lose its entries.
  auto lock = FileLock::Take(path_, mode_, LOCK_EX);
  if (!lock) return Fail(lock.error());
  return file::WriteAtomic(path_, "", mode_);
}

// Loaded entries are already in the file, so none count as unsaved and the next save does not
// write them again.
void History::SetLoaded(std::vector<std::string> entries) {
  entries_ = std::move(entries);
  unsaved_ = 0;
  ResetBrowsing();
}

bool History::Add(std::string_view command) {
  if (command.empty() || !IsPrintableAscii(command)) return false;
  if (!entries_.empty() && entries_.back() == command) return false;
  entries_.emplace_back(command);
  ++unsaved_;
  if (entries_.size() > max_entries_) {
    entries_.erase(entries_.begin());
    // When all entries are unsaved, the erased one was counted too: with a limit of 3, a fourth
    // makes unsaved_ 4 and the list 3. Unclamped, TakeUnsaved would start before the first entry.
    if (unsaved_ > entries_.size()) unsaved_ = entries_.size();
  }
  return true;
}

void History::Clear() {
  entries_.clear();
  unsaved_ = 0;
  ResetBrowsing();
}

// The count drops before anything is written, so a second call returns nothing until Add runs
// again.
std::vector<std::string> History::TakeUnsaved() {
  std::vector<std::string> out(entries_.end() - static_cast<std::ptrdiff_t>(unsaved_), entries_.end());
  unsaved_ = 0;
  return out;
}

std::string History::Expand(std::string_view line) const {
  std::string unchanged(line);
  if (entries_.empty() || line.size() < 2 || line[0] != '!') return unchanged;
  const std::string& newest = entries_.back();
  if (line == "!!") return newest;
  // Stops "!:" here, or the prefix search at the end would look for an entry starting with ":".
  if (line == "!:") return unchanged;
  std::string_view rest = line.substr(1);

  auto word = [&](std::optional<size_t> index) {
    auto words = AsciiFields(newest);
    if (words.empty()) return unchanged;
    size_t i = index ? *index : words.size() - 1;
    return i < words.size() ? std::string(words[i]) : unchanged;
  };
  if (rest == "$") return word(std::nullopt);
  if (rest == "^") return word(1);
  if (rest.size() > 1 && rest[0] == ':' &&
      rest.find_first_not_of("0123456789", 1) == std::string_view::npos) {
    size_t n = 0;
    auto [p, ec] = std::from_chars(rest.data() + 1, rest.data() + rest.size(), n);
    return ec == std::errc{} ? word(n) : unchanged;
  }
  // An all-digit form is a position even if a command starts with those digits: "!2" with ls, pwd,
  // date gives pwd.
  if (rest.find_first_not_of("0123456789") == std::string_view::npos) {
    size_t n = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec == std::errc{} && n >= 1 && n <= entries_.size()) return entries_[n - 1];
    return unchanged;
  }
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    if (it->starts_with(rest)) return *it;
  return unchanged;
}

std::optional<std::string> History::Up(std::string_view line) {
  if (entries_.empty()) return std::nullopt;
  // At the oldest entry index_ stays put, so the next Down moves one entry newer.
  if (index_ + 1 >= static_cast<int>(entries_.size())) return std::nullopt;
  // Saved only on the first step; later the line holds a recalled entry, which would overwrite the
  // typed text.
  if (index_ == -1) saved_line_ = std::string(line);
  ++index_;
  return entries_[entries_.size() - 1 - static_cast<size_t>(index_)];
}

std::optional<std::string> History::Down() {
  if (entries_.empty() || index_ == -1) return std::nullopt;
  --index_;
  if (index_ >= 0) return entries_[entries_.size() - 1 - static_cast<size_t>(index_)];
  std::string line = std::move(saved_line_);
  saved_line_.clear();
  return line;
}

void History::ResetBrowsing() {
  index_ = -1;
  saved_line_.clear();
}

}  // namespace nurv::shell::wuzo
