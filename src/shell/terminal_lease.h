// A session's terminal lent to its account: owner the account, group tty, mode 0620, as a login gives
// it, and given back as it was when the session is over.
//
// The terminal is held by a path-only descriptor (not an open of the device, so the program's end of
// input is not held up), and its owner and mode are changed through that descriptor: once the terminal
// is gone, giving it back touches nothing, not even a new terminal that has taken the same number.
//
// Threads: one owner; GiveBack may be called from any task, once the owner is done with it.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace nurv::shell {

class TerminalLease {
 public:
  TerminalLease() = default;
  // Gives the terminal at path ("/dev/pts/3") to uid, with group gid and mode 0620.
  static Result<TerminalLease> Give(const std::string& path, uid_t uid, gid_t gid);
  ~TerminalLease() { GiveBack(); }
  TerminalLease(TerminalLease&& other) noexcept;
  TerminalLease& operator=(TerminalLease&& other) noexcept;
  TerminalLease(const TerminalLease&) = delete;
  TerminalLease& operator=(const TerminalLease&) = delete;

  // The owner, group and mode it had before; nothing after the first call.
  void GiveBack();
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  mode_t mode_ = 0;
};

}  // namespace nurv::shell
