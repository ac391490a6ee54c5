#include "shell/terminal_lease.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace nurv::shell {
namespace {

// The descriptor's own file, whatever has happened to the name since.
std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

Result<TerminalLease> TerminalLease::Give(const std::string& path, uid_t uid, gid_t gid) {
  TerminalLease lease;
  int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    int err = errno != 0 ? errno : ENOTTY;
    CloseDescriptor(fd);
    return Fail(ErrnoError("terminal " + path, err));
  }
  lease.fd_ = fd;
  lease.uid_ = st.st_uid;
  lease.gid_ = st.st_gid;
  lease.mode_ = st.st_mode & 07777;
  const std::string self = ProcPath(fd);
  if (::chown(self.c_str(), uid, gid) != 0) return Fail(ErrnoError("chown " + path, errno));
  if (::chmod(self.c_str(), 0620) != 0) return Fail(ErrnoError("chmod " + path, errno));
  return lease;
}

void TerminalLease::GiveBack() {
  if (fd_ < 0) return;
  const std::string self = ProcPath(fd_);
  (void)::chown(self.c_str(), uid_, gid_);
  (void)::chmod(self.c_str(), mode_);
  CloseDescriptor(fd_);
  fd_ = -1;
}

TerminalLease::TerminalLease(TerminalLease&& other) noexcept
    : fd_(other.fd_), uid_(other.uid_), gid_(other.gid_), mode_(other.mode_) {
  other.fd_ = -1;
}

TerminalLease& TerminalLease::operator=(TerminalLease&& other) noexcept {
  if (this != &other) {
    GiveBack();
    fd_ = other.fd_;
    uid_ = other.uid_;
    gid_ = other.gid_;
    mode_ = other.mode_;
    other.fd_ = -1;
  }
  return *this;
}

}  // namespace nurv::shell
