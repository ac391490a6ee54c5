// Constant-time checking. The test suite runs the secret-key code under valgrind's memcheck with every
// secret marked undefined, so that memcheck reports each branch and each memory index that depends on a
// secret. A value that is public by construction (the accept bit of a rejection sampler, a finished
// signature) is marked defined again with Declassify, at the one place where it becomes public, and each
// such place says why the value may be known.
//
// Outside valgrind a call is a few instructions that do nothing; built without the valgrind headers it is
// nothing at all, and kMemcheckHooks tells the checking test so.
#pragma once

#include <cstddef>

#if defined(__has_include)
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define NURV_MEMCHECK_HOOKS 1
#endif
#endif

namespace nurv::crypto {

#ifdef NURV_MEMCHECK_HOOKS
inline constexpr bool kMemcheckHooks = true;
inline void Declassify(const void* data, size_t size) {
  (void)VALGRIND_MAKE_MEM_DEFINED(data, size);
}
#else
inline constexpr bool kMemcheckHooks = false;
inline void Declassify(const void*, size_t) {}
#endif

// The value itself, marked public.
template <typename T>
T Declassified(T value) {
  Declassify(&value, sizeof value);
  return value;
}

}  // namespace nurv::crypto
