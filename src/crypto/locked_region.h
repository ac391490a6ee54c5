// Locked memory for secrets: anonymous private pages pinned into RAM (mlock, so they are never swapped
// out), left out of core dumps (MADV_DONTDUMP), and overwritten with OPENSSL_cleanse before they are
// unpinned and unmapped. Move only: the bytes exist once, and a moved-from region is empty.
//
// The server's key material, the knock pepper, the audit integrity key and the master mnemonic live in
// such regions; every other copy of a secret is short-lived and wiped with crypto::Wipe.
//
// Threads: a region is not synchronised; owners that share one guard it (SecureMemory, KnockPepper).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nurv::crypto {

class LockedRegion {
 public:
  LockedRegion() = default;  // empty: no pages
  ~LockedRegion() { Release(); }
  LockedRegion(LockedRegion&& o) noexcept;
  LockedRegion& operator=(LockedRegion&& o) noexcept;
  LockedRegion(const LockedRegion&) = delete;
  LockedRegion& operator=(const LockedRegion&) = delete;

  // Zeroed pages with room for size bytes (at least one page), excluded from core dumps but not yet
  // pinned. Errors: "mmap: ..." and "mlock: ..." below wrap the bare errno text as their cause.
  static Result<LockedRegion> Map(size_t size);
  // Map, then Lock: the usual way to get one. Errors: "mmap: ...", "mlock: ...".
  static Result<LockedRegion> Allocate(size_t size);
  // Reads a whole file (a key file, a secret file) straight into a new region, so the bytes never pass
  // through the heap. *lock_failed tells a failure to pin the pages from a failure to read.
  static Result<LockedRegion> ReadFile(const std::string& path, bool* lock_failed = nullptr);

  // Pins every page of the region; "mlock: ..." (for example over RLIMIT_MEMLOCK).
  Status Lock();
  // Wipes every mapped byte, unpins and unmaps; the region is empty afterwards. Safe to repeat.
  void Release();
  // Shortens or lengthens the used part within the mapped capacity (new bytes are zero, dropped ones
  // wiped); false when n exceeds capacity().
  bool Resize(size_t n);

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return mapped_; }
  bool empty() const { return size_ == 0; }
  bool locked() const { return locked_; }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  std::span<uint8_t> mutable_bytes() { return {data_, size_}; }
  // The bytes as text (a mnemonic, a password); valid while the region is.
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  // The used part as writable characters, for reading text straight into the region.
  std::span<char> chars() { return {reinterpret_cast<char*>(data_), size_}; }

  // Called with the whole mapping after it was wiped and before it is unmapped, so a test can see that
  // nothing of the secret is left. Process-wide; nullptr (the default) turns it off.
  using ReleaseObserver = void (*)(std::span<const uint8_t> mapping);
  static void SetReleaseObserverForTesting(ReleaseObserver observer);

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;
  bool locked_ = false;
};

}  // namespace nurv::crypto
