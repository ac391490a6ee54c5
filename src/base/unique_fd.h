// The one owner of a file descriptor: closes it when it goes, moves but never copies.
//
// Every descriptor the code opens is held by one of these (or handed straight to an object whose
// destructor closes it through one), so a descriptor is closed exactly once, on every error path too.
//
// Threads: one UniqueFd is used by one task at a time.
#pragma once

#include <utility>

#include "base/error.h"

namespace nurv {

// Closes fd, ignoring the result (Linux releases the number whatever close says). Nothing else calls
// close(2).
void CloseDescriptor(int fd) noexcept;

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes fd.
  void reset(int fd = -1) noexcept {
    int old = std::exchange(fd_, fd);
    if (old >= 0) CloseDescriptor(old);
  }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Closes the descriptor now and says how that went: 0, or the errno of a close that reported a
  // failure (a file whose last data the kernel could not write).
  int Close() noexcept;

 private:
  int fd_ = -1;
};

// A pipe, both ends close-on-exec.
struct PipeFds {
  UniqueFd read, write;
};
Result<PipeFds> MakePipe();

// Opens path with flags (O_CLOEXEC is always added); "open <path>: <errno text>" on failure.
Result<UniqueFd> OpenFd(const char* path, int flags, unsigned mode = 0);

// Puts a descriptor in non-blocking mode (a descriptor already in it is left alone).
void SetNonBlocking(int fd) noexcept;

}  // namespace nurv
