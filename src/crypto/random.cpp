#include "crypto/random.h"

#include <openssl/rand.h>

#include <climits>

namespace nurv::crypto {

Status RandomFill(std::span<uint8_t> out) {
  while (!out.empty()) {
    size_t n = std::min<size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return Fail("random source failed");
    out = out.subspan(n);
  }
  return Ok();
}

Result<Bytes> RandomBytes(size_t size) {
  Bytes out(size);
  if (auto s = RandomFill(out); !s) return Fail(s.error());
  return out;
}

}  // namespace nurv::crypto
