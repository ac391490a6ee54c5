/*
 * Wraps the system calls that create, adjust and close descriptors: a failed pipe2 or open becomes
 * an Error built from errno, and a new descriptor goes straight into a UniqueFd.
 */
#include "base/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace nurv {

void CloseDescriptor(int fd) noexcept {
  if (fd >= 0) (void)::close(fd);
}

int UniqueFd::Close() noexcept {
  int fd = release();
  // release() has already emptied the object, so the destructor cannot close the number a second
  // time, even when close fails.
  if (fd < 0 || ::close(fd) == 0) return 0;
  return errno;
}

Result<PipeFds> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  return PipeFds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<UniqueFd> OpenFd(const char* path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrnoError(std::string("open ") + path, errno));
  return UniqueFd(fd);
}

void SetNonBlocking(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFL);
  // F_SETFL replaces the status flags as a set, so the ones just read are passed back along with
  // O_NONBLOCK.
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace nurv
