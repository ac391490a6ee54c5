// File helpers: directory chains with a mode, exact permission changes, exclusive creation and atomic
// replacement (write a temporary file, flush it to disk, rename it over the target).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nurv::file {

// Creates dir and any missing parents with mode (like mkdir -p); existing directories are left alone.
Status MakeDirs(const std::string& dir, mode_t mode);
// Sets the exact permission bits (umask does not apply).
Status Chmod(const std::string& path, mode_t mode);
// Takes an exclusive lock on an existing file or directory for as long as the returned descriptor is
// open; fails at once when another process holds it. Nothing is created.
Result<int> LockExclusive(const std::string& path);
// The permission bits of path (kNotFound when it does not exist).
Result<mode_t> Mode(const std::string& path);
bool Exists(const std::string& path);
bool IsDir(const std::string& path);

Result<std::string> Read(const std::string& path);
// Reads a regular file of at most max_bytes, for files other people may write: opened without waiting
// (a FIFO planted at path does not hold the caller) and never as a controlling terminal. Anything but a
// regular file fails ("<path> is not a regular file"), and so does a larger one, also one that grows
// while it is read ("<path> is larger than <max_bytes> bytes").
Result<std::string> ReadRegular(const std::string& path, size_t max_bytes);
// Creates path with mode and writes data; fails if path already exists.
Status CreateExclusive(const std::string& path, std::string_view data, mode_t mode);
// Creates or truncates path with mode, writes data and flushes it to disk; the file has exactly mode.
Status WriteSynced(const std::string& path, std::string_view data, mode_t mode);
// Writes data to path + suffix with mode, flushes it to disk, then renames it over path, so a crash
// leaves either the old file or the new one, never a torn one. The final file has exactly mode.
Status WriteAtomic(const std::string& path, std::string_view data, mode_t mode,
                   std::string_view temp_suffix = ".tmp");
// Plain write (create or truncate) with mode, then chmod to exactly mode.
Status Write(const std::string& path, std::string_view data, mode_t mode);

// Flushes a directory's entries (after a rename or a new file) to disk; failures are ignored.
void SyncDir(const std::string& dir);
// A name "<path>.YYYYMMDD-HHMMSS.backup" (local time) that nothing exists at yet: "-2", "-3", ... go
// before ".backup" when the second's name is taken, so two backups in one second keep both.
std::string FreeBackupName(const std::string& path);

// Writes all of data to fd, whatever the descriptor: carries on after a short write, retries after
// EINTR, and waits (poll) while a non-blocking descriptor is full. With stop_fd (an eventfd or a pipe's
// reading end), gives up once that becomes readable: "<context>: stopped" (kClosed). Other errors are
// "<context>: <errno text>" with the errno's kind; a write that takes nothing counts as EIO.
Status WriteAll(int fd, std::span<const uint8_t> data, std::string_view context = "write", int stop_fd = -1);
inline Status WriteAll(int fd, std::string_view data, std::string_view context = "write", int stop_fd = -1) {
  return WriteAll(fd, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), context,
                  stop_fd);
}

// The two octal rules for permission texts. ParseOctalMode is the strict one of settings: "0600" or
// "600", octal digits only, at most 07777 (permission bits plus setuid, setgid and sticky); errors
// name the text. ParsePermissionBits is the lenient one of the audit log's files: octal digits only,
// at most 32 bits, only the permission bits kept, and 0 (the caller's "unset") for anything else.
Result<mode_t> ParseOctalMode(std::string_view text);
mode_t ParsePermissionBits(std::string_view text);
// Formats a mode as octal without a leading zero ("600").
std::string FormatOctal(mode_t mode);

// Directory part and joined paths, in the style of filepath.Dir / filepath.Join.
std::string Dir(const std::string& path);
std::string Join(std::string_view a, std::string_view b);

}  // namespace nurv::file
