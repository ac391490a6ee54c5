#include "base/idle_memory.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace nurv::idle_memory {
namespace {

// What stays below the current depth: room for the calls made from here (madvise itself among them),
// with plenty to spare.
constexpr uintptr_t kStackMargin = 4 * 1024;
// The heap policy of TuneHeapForSessions.
constexpr int kArenas = 4;
constexpr int kOwnMappingFrom = 64 * 1024;
constexpr int kTrimAbove = 64 * 1024;

}  // namespace

size_t ReleaseStack() {
#if defined(__GLIBC__)
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* base = nullptr;
  size_t size = 0;
  const int rc = pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0 || base == nullptr || size == 0) return 0;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t low = (reinterpret_cast<uintptr_t>(base) + page - 1) & ~(page - 1);
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  // The stack grows down from base + size: everything between its low end and the current depth less
  // the margin is dead.
  if (here < low + kStackMargin + page || here > reinterpret_cast<uintptr_t>(base) + size) return 0;
  const uintptr_t high = (here - kStackMargin) & ~(page - 1);
  if (high <= low) return 0;
  if (::madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED) != 0) return 0;
  return high - low;
#else
  return 0;
#endif
}

void TuneHeapForSessions() {
#if defined(__GLIBC__)
  (void)::mallopt(M_ARENA_MAX, kArenas);
  (void)::mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
  (void)::mallopt(M_TRIM_THRESHOLD, kTrimAbove);
#endif
}

void Release() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
  (void)ReleaseStack();
}

}  // namespace nurv::idle_memory
