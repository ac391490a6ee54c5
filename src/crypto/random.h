// Bytes from the operating system's cryptographic random source (through OpenSSL's DRBG).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/encoding.h"
#include "base/error.h"

namespace nurv::crypto {

Status RandomFill(std::span<uint8_t> out);
Result<Bytes> RandomBytes(size_t size);

// Unpredictable bytes in bulk, for filler such as frame padding: a ChaCha20 keystream under a key and
// nonce drawn from RandomFill on first use and again after every GiB, so no key stream is ever long.
// Much cheaper per byte than RandomFill, which takes the DRBG lock each call. One thread at a time.
class Keystream {
 public:
  Status Fill(std::span<uint8_t> out);

 private:
  Status Rekey();
  struct Free {
    void operator()(void* ctx) const;
  };
  std::unique_ptr<void, Free> ctx_;
  uint64_t left_ = 0;  // bytes this key may still produce
};

}  // namespace nurv::crypto
