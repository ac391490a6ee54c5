#include "crypto/nfkd.h"

#include <utf8proc.h>

#include <cstdlib>

#include "crypto/secure_bytes.h"

namespace nurv::crypto {
namespace {

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when its first byte does not begin one.
size_t ValidSequence(std::string_view text) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                            static_cast<utf8proc_ssize_t>(text.size()), &cp);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

Status AppendNormalized(std::string_view run, std::string& out) {
  if (run.empty()) return Ok();
  utf8proc_uint8_t* mapped = nullptr;
  auto n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(run.data()), static_cast<utf8proc_ssize_t>(run.size()),
      &mapped, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE));
  if (n < 0) {
    std::free(mapped);
    return Fail(std::string("nfkd: ") + utf8proc_errmsg(n));
  }
  out.append(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
  // The text is often a secret: wipe the library's copy before it goes back to the allocator.
  Wipe(mapped, static_cast<size_t>(n));
  std::free(mapped);
  return Ok();
}

}  // namespace

Result<std::string> NormalizeNfkd(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t run_start = 0, i = 0;
  while (i < text.size()) {
    size_t n = ValidSequence(text.substr(i));
    if (n > 0) {
      i += n;
      continue;
    }
    if (auto s = AppendNormalized(text.substr(run_start, i - run_start), out); !s) {
      Wipe(out);
      return Fail(s.error());
    }
    out.push_back(text[i]);  // an invalid byte stays as it is
    run_start = ++i;
  }
  if (auto s = AppendNormalized(text.substr(run_start), out); !s) {
    Wipe(out);
    return Fail(s.error());
  }
  return out;
}

}  // namespace nurv::crypto
