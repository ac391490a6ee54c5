/*
 * Holds the bounds check behind ByteReader's reads; comparing n with remaining() avoids an
 * overflowing pos_ + n.
 */
#include "base/bytes.h"

#include <fmt/format.h>

namespace nurv {

Status ByteReader::Need(size_t n) const {
  if (n <= remaining()) return Ok();
  return Fail(fmt::format("short input: need {} bytes, have {}", n, remaining()), ErrorKind::kEndOfStream);
}

}  // namespace nurv
