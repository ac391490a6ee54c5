/*
 * Reads, writes, locks and names files through POSIX calls. The reading functions share ReadToEnd
 * and the writing ones share WriteAll. WriteAtomic builds on the rest: it fills a temporary file
 * through WriteSynced, renames it over the target, then syncs the directory, and this order keeps
 * a crash from leaving a half-written target. UniqueFd owns each descriptor opened here until it
 * is closed or, in LockExclusive, released to the caller.
 */
#include "base/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/duration.h"
#include "base/unique_fd.h"

namespace nurv::file {
// Loops because write may take only part of the data; empty data succeeds without a call. When a
// non-blocking fd is full it waits in poll without a timeout, and only there can stop_fd end the
// call.
Status WriteAll(int fd, std::span<const uint8_t> data, std::string_view context, int stop_fd) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // poll ignores the second entry while stop_fd is -1.
      pollfd p[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return Fail(ErrnoError(context, errno));
      // Checked before the next write, so a stop wins even when fd has become writable too.
      if (p[1].revents != 0) return Fail(std::string(context) + ": stopped", ErrorKind::kClosed);
      continue;
    }
    // A write that returns 0 sets no errno, so it is reported as EIO instead of looping.
    return Fail(ErrnoError(context, n < 0 ? errno : EIO));
  }
  return Ok();
}

Status MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail("mkdir " + dir + ": not a directory");
  }
  std::string parent = Dir(dir);
  // Parents come first: for a/b/c the recursion makes a, then a/b. It ends at ".", "/" or a
  // directory that exists.
  if (parent != dir && parent != "." && parent != "/") {
    if (auto s = MakeDirs(parent, mode); !s) return s;
  }
  // EEXIST passes, as another process may have made the directory since the stat.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Fail(ErrnoError("mkdir " + dir, errno));
  return Ok();
}

// The lock file must already exist. The lock lives with the open descriptor, so the caller must
// keep the returned fd open while it needs the lock; LOCK_NB makes a held lock fail at once.
Result<int> LockExclusive(const std::string& lock_path) {
  UniqueFd fd(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError("open " + lock_path, errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Fail(Error("lock " + lock_path + ": held by another process"));
    return Fail(ErrnoError("lock " + lock_path, errno));
  }
  return fd.release();
}

Status Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return Fail(ErrnoError("chmod " + path, errno));
  return Ok();
}

Result<mode_t> Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  // Drops the file type bits but keeps setuid, setgid and sticky: 0100644 becomes 0644.
  return st.st_mode & 07777;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// Reads the descriptor to its end; more than max_bytes fails. The read buffer is wiped afterwards: the
// file may hold keys, and no copy is left on the stack.
Result<std::string> ReadToEnd(int fd, const std::string& path, size_t max_bytes) {
  std::string out;
  char buf[65536];
  struct WipeOnExit {
    char* b;
    ~WipeOnExit() { explicit_bzero(b, sizeof buf); }
  } wipe{buf};
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read " + path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) return Fail(path + " is larger than " + std::to_string(max_bytes) + " bytes");
  }
  return out;
}

}  // namespace

Result<std::string> Read(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError("open " + path, errno));
  return ReadToEnd(fd.get(), path, std::string::npos);
}

Result<std::string> ReadRegular(const std::string& path, size_t max_bytes) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; the type is then checked on
  // the descriptor that is read, not on the path again.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return Fail(ErrnoError("open " + path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(path + " is not a regular file");
  if (static_cast<uint64_t>(st.st_size) > max_bytes)
    return Fail(path + " is larger than " + std::to_string(max_bytes) + " bytes");
  // The limit applies again here, since the file may grow after fstat.
  return ReadToEnd(fd.get(), path, max_bytes);
}

// O_EXCL makes an existing path, even a symbolic link, fail with EEXIST, so nothing is
// overwritten.
Status CreateExclusive(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return Fail(ErrnoError("open " + path, errno));
  Status s = WriteAll(fd.get(), data, "write " + path);
  if (s && ::fchmod(fd.get(), mode) != 0) s = Fail(ErrnoError("chmod " + path, errno));
  if (int e = fd.Close(); e != 0 && s) s = Fail(ErrnoError("close " + path, e));
  return s;
}

Status Write(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return Fail(ErrnoError("open " + path, errno));
  Status s = WriteAll(fd.get(), data, "write " + path);
  // The mode given to open is cut by the umask and ignored for a file that exists, so it is set
  // again here.
  if (s && ::fchmod(fd.get(), mode) != 0) s = Fail(ErrnoError("chmod " + path, errno));
  if (int e = fd.Close(); e != 0 && s) s = Fail(ErrnoError("close " + path, e));
  return s;
}

Status WriteSynced(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return Fail(ErrnoError("open " + path, errno));
  Status s = WriteAll(fd.get(), data, "write " + path);
  if (s && ::fchmod(fd.get(), mode) != 0) s = Fail(ErrnoError("chmod " + path, errno));
  if (s && ::fsync(fd.get()) != 0) s = Fail(ErrnoError("sync " + path, errno));
  if (int e = fd.Close(); e != 0 && s) s = Fail(ErrnoError("close " + path, e));
  return s;
}

Status WriteAtomic(const std::string& path, std::string_view data, mode_t mode,
                   std::string_view temp_suffix) {
  // The temporary name must be on the same file system as path, or the rename fails.
  std::string tmp = path + std::string(temp_suffix);
  Status s = WriteSynced(tmp, data, mode);
  if (s && ::rename(tmp.c_str(), path.c_str()) != 0)
    s = Fail(ErrnoError("rename " + tmp + " " + path, errno));
  if (!s) {
    ::unlink(tmp.c_str());
    return s;
  }
  SyncDir(Dir(path));  // makes the rename itself durable
  return Ok();
}

void SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

std::string FreeBackupName(const std::string& path) {
  const std::string stamp = FormatLocalTime(std::time(nullptr), "%Y%m%d-%H%M%S");
  std::string name = fmt::format("{}.{}.backup", path, stamp);
  struct stat st {};
  // lstat counts a dangling symbolic link as taken. With stamp T the tries are x.T.backup, then
  // x.T-2.backup.
  for (int n = 2; ::lstat(name.c_str(), &st) == 0; ++n) name = fmt::format("{}.{}-{}.backup", path, stamp, n);
  return name;
}

Result<mode_t> ParseOctalMode(std::string_view text) {
  if (text.empty()) return Fail("invalid permission \"\"");
  mode_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return Fail(fmt::format("invalid permission \"{}\"", text));
    v = v * 8 + static_cast<mode_t>(c - '0');
    // Testing after each digit keeps v from overflowing: "7777" passes, "10000" fails.
    if (v > 07777) return Fail(fmt::format("invalid permission \"{}\"", text));
  }
  return v;
}

// Unlike ParseOctalMode, bad text gives 0 instead of an error, and bits above 0777 are dropped:
// "1755" gives 0755.
mode_t ParsePermissionBits(std::string_view text) {
  if (text.empty()) return 0;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return 0;
    v = v * 8 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return 0;
  }
  return static_cast<mode_t>(v & 0777);
}

std::string FormatOctal(mode_t mode) { return fmt::format("{:o}", mode); }

// A trailing slash counts as a separator: "a/b/" gives "a/b", "/a" gives "/" and "a" gives ".".
std::string Dir(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  std::string d = path.substr(0, pos);
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d.empty() ? "/" : d;
}

// A leading slash in b does not make the result absolute: "a/" and "/b" give "a/b". If either part
// is empty, the other is returned unchanged.
std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out != "/") out.push_back('/');
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out.append(b);
  return out;
}

}  // namespace nurv::file
