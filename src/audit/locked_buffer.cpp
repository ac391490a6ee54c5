/*
 * Keeps key bytes in whole anonymous pages of their own, from allocation until they are wiped.
 * Ownership is exclusive: a move empties the source, so the pages are unmapped once. ReadFile
 * fills the pages directly with read, so no intermediate buffer holds the key.
 */
#include "audit/locked_buffer.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace nurv::audit {

LockedBuffer::LockedBuffer(LockedBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      mapped_(std::exchange(o.mapped_, 0)) {}

LockedBuffer& LockedBuffer::operator=(LockedBuffer&& o) noexcept {
  if (this != &o) {
    // The pages already held are wiped first; overwriting the pointer would leak them with the key
    // still inside.
    Wipe();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    mapped_ = std::exchange(o.mapped_, 0);
  }
  return *this;
}

Result<LockedBuffer> LockedBuffer::Allocate(size_t size) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, 32 gives 4096 and 4097 gives 8192. Size 0
  // would give 0, which mmap rejects, so it still gets one page.
  size_t mapped = (size + page - 1) / page * page;
  if (mapped == 0) mapped = page;
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return Fail(ErrnoError("mmap", errno));
  if (mlock(p, mapped) != 0) {
    int e = errno;
    munmap(p, mapped);
    return Fail(ErrnoError("mlock", e));
  }
  madvise(p, mapped, MADV_DONTDUMP);
  LockedBuffer b;
  b.data_ = static_cast<uint8_t*>(p);
  b.size_ = size;
  b.mapped_ = mapped;
  return b;
}

Result<LockedBuffer> LockedBuffer::ReadFile(const std::string& path, bool* lock_failed) {
  if (lock_failed) *lock_failed = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(ErrnoError("stat " + path, e));
  }
  size_t size = static_cast<size_t>(st.st_size);
  auto buf = Allocate(size);
  if (!buf) {
    ::close(fd);
    // Set for any failure of Allocate, so a failed mmap counts as a locking failure too.
    if (lock_failed) *lock_failed = true;
    return Fail(buf.error());
  }
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buf->data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Fail(ErrnoError("read " + path, e));
    }
    if (n == 0) break;  // the file shrank meanwhile: keep what is there
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  buf->size_ = got;
  return std::move(*buf);
}

void LockedBuffer::Wipe() {
  if (!data_) return;
  // Clears the whole mapping and not just size_, which ReadFile may have lowered. OPENSSL_cleanse
  // is used because a plain memset before munmap could be optimized away.
  OPENSSL_cleanse(data_, mapped_);
  munlock(data_, mapped_);
  munmap(data_, mapped_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

}  // namespace nurv::audit
