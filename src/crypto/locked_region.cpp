/*
 * Holds secret bytes in their own anonymous pages, which stay with a single owner from mapping to
 * wiping. Map gets the pages, Lock pins them, and Allocate does both; ReadFile builds on Allocate
 * and fills the region straight from a descriptor. Moves and the destructor rely on Release, for
 * which a null data_ means there is nothing to free. size_ is the used part and mapped_ the
 * whole-page capacity, so size_ never exceeds mapped_.
 */
#include "crypto/locked_region.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/unique_fd.h"

namespace nurv::crypto {
namespace {

std::atomic<LockedRegion::ReleaseObserver> g_release_observer{nullptr};

size_t PageSize() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

}  // namespace

// Nulling the source makes its later Release return at once, so the pages are wiped and unmapped
// by one owner only.
LockedRegion::LockedRegion(LockedRegion&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      mapped_(std::exchange(o.mapped_, 0)),
      locked_(std::exchange(o.locked_, false)) {}

LockedRegion& LockedRegion::operator=(LockedRegion&& o) noexcept {
  // Without this test, self-assignment would wipe and unmap the very pages it is about to take
  // over.
  if (this != &o) {
    Release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    mapped_ = std::exchange(o.mapped_, 0);
    locked_ = std::exchange(o.locked_, false);
  }
  return *this;
}

Result<LockedRegion> LockedRegion::Map(size_t size) {
  const size_t page = PageSize();
  // Rounds up to whole pages: with 4096-byte pages, 5000 gives 8192. Size 0 still takes one page,
  // as mmap rejects a zero length.
  size_t mapped = size == 0 ? page : (size + page - 1) / page * page;
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return Wrap("mmap", ErrnoError("", errno));
  madvise(p, mapped, MADV_DONTDUMP);
  LockedRegion r;
  r.data_ = static_cast<uint8_t*>(p);
  r.size_ = size;
  r.mapped_ = mapped;
  return r;
}

Result<LockedRegion> LockedRegion::Allocate(size_t size) {
  auto r = Map(size);
  if (!r) return r;
  if (auto st = r->Lock(); !st) return Fail(st.error());  // r releases its pages on the way out
  return r;
}

Status LockedRegion::Lock() {
  if (data_ == nullptr) return Fail("mlock: region is empty", ErrorKind::kClosed);
  if (locked_) return Ok();
  if (mlock(data_, mapped_) != 0) return Wrap("mlock", ErrnoError("", errno));
  locked_ = true;
  return Ok();
}

Result<LockedRegion> LockedRegion::ReadFile(const std::string& path, bool* lock_failed) {
  if (lock_failed) *lock_failed = false;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError("open " + path, errno));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  const size_t size = static_cast<size_t>(st.st_size);
  // The pages are pinned before the first byte is read into them.
  auto region = Allocate(size);
  if (!region) {
    if (lock_failed) *lock_failed = true;
    return Fail(region.error());
  }
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd.get(), region->data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("read " + path, errno));
    if (n == 0) break;  // the file shrank meanwhile: keep what is there
    got += static_cast<size_t>(n);
  }
  fd.reset();
  region->size_ = got;
  return region;
}

bool LockedRegion::Resize(size_t n) {
  if (n > mapped_) return false;
  // Clearing the dropped tail means a later growth does not bring old bytes back: going from 100
  // to 40 wipes 60.
  if (n < size_) OPENSSL_cleanse(data_ + n, size_ - n);
  size_ = n;
  return true;
}

void LockedRegion::Release() {
  if (data_ == nullptr) return;
  // Wipes the full mapping, not just size_ bytes, and does so before munlock, while pinned pages
  // still cannot be swapped out.
  OPENSSL_cleanse(data_, mapped_);
  if (auto observe = g_release_observer.load()) observe({data_, mapped_});
  if (locked_) munlock(data_, mapped_);
  munmap(data_, mapped_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
  locked_ = false;
}

void LockedRegion::SetReleaseObserverForTesting(ReleaseObserver observer) { g_release_observer = observer; }

}  // namespace nurv::crypto
