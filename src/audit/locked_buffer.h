// A small buffer for key bytes: anonymous pages locked against paging (and left out of core dumps),
// overwritten with zeros when wiped or destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace nurv::audit {

class LockedBuffer {
 public:
  LockedBuffer() = default;
  ~LockedBuffer() { Wipe(); }
  LockedBuffer(LockedBuffer&& o) noexcept;
  LockedBuffer& operator=(LockedBuffer&& o) noexcept;
  LockedBuffer(const LockedBuffer&) = delete;
  LockedBuffer& operator=(const LockedBuffer&) = delete;

  // Maps and locks room for size bytes (zero-filled). Fails with the mlock/mmap error.
  static Result<LockedBuffer> Allocate(size_t size);

  // Reads a whole file (a key file) straight into locked memory. *lock_failed tells a locking failure
  // from a read failure.
  static Result<LockedBuffer> ReadFile(const std::string& path, bool* lock_failed = nullptr);

  // Zeroes the bytes, unlocks and unmaps them; the buffer is then empty.
  void Wipe();

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  std::span<uint8_t> mutable_bytes() { return {data_, size_}; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;
};

}  // namespace nurv::audit
