// Unicode compatibility decomposition (NFKD).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nurv::crypto {

// Returns the NFKD form of UTF-8 text. Bytes that are not valid UTF-8 are passed through unchanged and
// split the text into runs that are normalised separately, so that any input has a defined result.
// Fails only when the normalisation library runs out of memory.
Result<std::string> NormalizeNfkd(std::string_view text);

}  // namespace nurv::crypto
