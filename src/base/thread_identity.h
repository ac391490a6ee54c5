// File-system access of one thread under another account's rights, on Linux: the calling thread's
// file-system user and group ids and its supplementary groups, set with the raw system calls, so that
// the other threads of the process (every other session, the server itself) keep their own.
//
// The C library's setgroups (and setuid, setgid) change every thread of the process; the kernel keeps
// credentials per thread, and setfsuid, setfsgid and the setgroups system call change the caller's
// only. Changing the file-system user id away from 0 also drops the file capabilities (reading or
// searching any file, overriding owners) from the thread's effective set; going back to 0 restores
// them. The thread's real and effective ids stay as they are, so signals, sockets and the process's
// own resources are unaffected.
//
// Threads: an identity belongs to the thread that made it and must be ended (destroyed) on that thread;
// file work on threads already running is not affected. A thread (or a process) started by the thread
// meanwhile inherits the identity: start long-lived shared threads before.
#pragma once

#include <sys/types.h>

#include <vector>

#include "base/error.h"

namespace nurv {

class ThreadFsIdentity {
 public:
  // Nothing to take on; Active() is false.
  ThreadFsIdentity() = default;
  // Takes on uid, gid and groups for this thread's file work. Errors: the system call that failed.
  static Result<ThreadFsIdentity> Assume(uid_t uid, gid_t gid, const std::vector<gid_t>& groups);
  // Gives the thread its own ids and groups back.
  ~ThreadFsIdentity();
  ThreadFsIdentity(ThreadFsIdentity&& other) noexcept;
  ThreadFsIdentity& operator=(ThreadFsIdentity&& other) noexcept;
  ThreadFsIdentity(const ThreadFsIdentity&) = delete;
  ThreadFsIdentity& operator=(const ThreadFsIdentity&) = delete;

  bool Active() const { return active_; }
  // Ends it now (the destructor then does nothing).
  void Restore();

  // The calling thread's file-system user and group ids as they are now.
  static uid_t CurrentFsUid();
  static gid_t CurrentFsGid();

 private:
  bool active_ = false;
  uid_t saved_uid_ = 0;
  gid_t saved_gid_ = 0;
  std::vector<gid_t> saved_groups_;
};

}  // namespace nurv
