// Bytes from the operating system's cryptographic random source (through OpenSSL's DRBG).
#pragma once

#include <cstdint>
#include <span>

#include "base/encoding.h"
#include "base/error.h"

namespace nurv::crypto {

Status RandomFill(std::span<uint8_t> out);
Result<Bytes> RandomBytes(size_t size);

}  // namespace nurv::crypto
