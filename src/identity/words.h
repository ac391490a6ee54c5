// Mnemonic words as text: the mnemonic is stored and shown as its words joined with single blanks, and
// read back by splitting at runs of white space.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secure_bytes.h"

namespace nurv::identity {

// Splits at runs of ASCII white space; leading and trailing white space yields no empty word.
std::vector<std::string> SplitWords(std::string_view text);
// The words with one blank between neighbours and none at either end.
std::string JoinWords(std::span<const std::string> words);
// The same text in a wiped buffer, for use as a derivation password.
crypto::SecureBytes JoinWordsSecure(std::span<const std::string> words);

}  // namespace nurv::identity
