// The exact bytes of the compiled-in word lists and their checksum record (generated at build time
// from src/identity/wordlists/). Read them through wordlists.h; this header is for that module only.
#pragma once

#include <string_view>

namespace nurv::identity::embedded {

std::string_view checksums();
std::string_view firstname();
std::string_view lastname();
std::string_view fingerprint();

}  // namespace nurv::identity::embedded
