#include "base/thread_identity.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace nurv {
namespace {

// setfsuid and setfsgid answer with the previous id and cannot fail visibly: an id of -1 is never
// taken and reads the current one back.
long FsUid(long uid) { return ::syscall(SYS_setfsuid, uid); }
long FsGid(long gid) { return ::syscall(SYS_setfsgid, gid); }

Status SetThreadGroups(const std::vector<gid_t>& groups) {
  if (::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) != 0)
    return Fail(ErrnoError("setgroups", errno));
  return Ok();
}

Result<std::vector<gid_t>> ThreadGroups() {
  long n = ::syscall(SYS_getgroups, 0, nullptr);
  if (n < 0) return Fail(ErrnoError("getgroups", errno));
  std::vector<gid_t> groups(static_cast<size_t>(n));
  n = ::syscall(SYS_getgroups, groups.size(), groups.data());
  if (n < 0) return Fail(ErrnoError("getgroups", errno));
  groups.resize(static_cast<size_t>(n));
  return groups;
}

}  // namespace

uid_t ThreadFsIdentity::CurrentFsUid() { return static_cast<uid_t>(FsUid(-1)); }
gid_t ThreadFsIdentity::CurrentFsGid() { return static_cast<gid_t>(FsGid(-1)); }

Result<ThreadFsIdentity> ThreadFsIdentity::Assume(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  ThreadFsIdentity id;
  auto saved = ThreadGroups();
  if (!saved) return Fail(saved.error());
  id.saved_groups_ = std::move(*saved);
  id.saved_uid_ = CurrentFsUid();
  id.saved_gid_ = CurrentFsGid();
  // Groups and group id first: once the user id has changed the thread may no longer change them.
  if (auto st = SetThreadGroups(groups); !st) return Fail(st.error());
  id.active_ = true;  // from here the destructor puts things back
  FsGid(static_cast<long>(gid));
  if (CurrentFsGid() != gid) return Fail(Error("setfsgid " + std::to_string(gid) + ": not taken"));
  FsUid(static_cast<long>(uid));
  if (CurrentFsUid() != uid) return Fail(Error("setfsuid " + std::to_string(uid) + ": not taken"));
  return id;
}

void ThreadFsIdentity::Restore() {
  if (!active_) return;
  active_ = false;
  // The user id first: back at 0 the thread regains the right to change its group id and groups.
  FsUid(static_cast<long>(saved_uid_));
  FsGid(static_cast<long>(saved_gid_));
  (void)SetThreadGroups(saved_groups_);
}

ThreadFsIdentity::~ThreadFsIdentity() { Restore(); }

ThreadFsIdentity::ThreadFsIdentity(ThreadFsIdentity&& other) noexcept
    : active_(other.active_),
      saved_uid_(other.saved_uid_),
      saved_gid_(other.saved_gid_),
      saved_groups_(std::move(other.saved_groups_)) {
  other.active_ = false;
}

ThreadFsIdentity& ThreadFsIdentity::operator=(ThreadFsIdentity&& other) noexcept {
  if (this != &other) {
    Restore();
    active_ = other.active_;
    saved_uid_ = other.saved_uid_;
    saved_gid_ = other.saved_gid_;
    saved_groups_ = std::move(other.saved_groups_);
    other.active_ = false;
  }
  return *this;
}

}  // namespace nurv
