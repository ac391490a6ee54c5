// Reading a line from the terminal with echo switched off, and raw mode for the client.
#pragma once

#include <termios.h>

#include <optional>
#include <string>

#include "base/error.h"

namespace nurv::term {

bool IsTerminal(int fd);

// Reads one line from fd with echo off (the line feed is not part of the result). Fails with
// "inappropriate ioctl for device" when fd is not a terminal. The caller prints the line feed.
Result<std::string> ReadPassword(int fd);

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
