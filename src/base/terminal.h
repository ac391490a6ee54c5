// Reading a line from the terminal with echo switched off, and raw mode for the client.
#pragma once

#include <termios.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace nurv::term {

bool IsTerminal(int fd);

// Reads one line from fd with echo off into out and returns its length (the line feed is not part of
// it, carriage returns are dropped). The bytes go nowhere but out, so a caller that passes locked
// memory holds the only copy. Fails with "inappropriate ioctl for device" when fd is not a terminal,
// "EOF" (kEndOfStream) at end of input before any byte, and "line too long" when out is full. The
// caller prints the line feed.
Result<size_t> ReadPassword(int fd, std::span<char> out);

// Reads one line from fd into out a byte at a time (so nothing after the line is consumed) and returns
// its length without the line feed. Fails with "EOF" (kEndOfStream) at end of input before any byte
// and "line too long" when out is full.
Result<size_t> ReadLine(int fd, std::span<char> out);

// Puts the terminal on fd into raw mode and restores the saved state on Restore() or destruction.
class RawMode {
 public:
  RawMode() = default;
  ~RawMode() { Restore(); }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  Status Enter(int fd);
  void Restore();
  // The saved state, for restoring from a signal handler (tcsetattr is async-signal-safe).
  const std::optional<termios>& saved() const { return saved_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::optional<termios> saved_;
};

}  // namespace nurv::term
