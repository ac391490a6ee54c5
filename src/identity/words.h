// Mnemonic words as text: the mnemonic is stored and shown as its words joined with single blanks, and
// read back by splitting at runs of white space.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/locked_region.h"
#include "crypto/secure_bytes.h"

namespace nurv::identity {

// Splits at runs of ASCII white space; leading and trailing white space yields no empty word.
std::vector<std::string> SplitWords(std::string_view text);
// The words with one blank between neighbours and none at either end.
std::string JoinWords(std::span<const std::string> words);
// The same text in a wiped buffer, for use as a derivation password.
crypto::SecureBytes JoinWordsSecure(std::span<const std::string> words);
// The number of words in text (as SplitWords counts them), without copying any.
size_t CountWords(std::string_view text);

// The master mnemonic of a running server: its words joined by single blanks, in locked memory. Held
// once for the process and shared by reference with everything that derives from it.
using LockedMnemonic = std::shared_ptr<const crypto::LockedRegion>;
// text's words joined by single blanks, written straight into a new locked region (no other copy is
// made). Errors: those of crypto::LockedRegion::Allocate.
// The owner may Release it (Server::Shutdown); readers hold it as a LockedMnemonic.
Result<std::shared_ptr<crypto::LockedRegion>> LockMnemonic(std::string_view text);

}  // namespace nurv::identity
