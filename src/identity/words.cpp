/*
 * Converts between separate words and their blank-joined text. Splitting, counting and locking all
 * use AsciiFields and so agree on what a word is, and both join functions produce the same bytes.
 */
#include "identity/words.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace nurv::identity {
std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  for (std::string_view w : AsciiFields(text)) words.emplace_back(w);
  return words;
}

std::string JoinWords(std::span<const std::string> words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += words[i];
  }
  return out;
}

size_t CountWords(std::string_view text) { return AsciiFields(text).size(); }

Result<std::shared_ptr<crypto::LockedRegion>> LockMnemonic(std::string_view text) {
  // The input size is enough, because each blank written replaces at least one white-space byte: "
  // a  b " takes 6 bytes and shrinks to the 3 of "a b".
  auto region = crypto::LockedRegion::Allocate(text.size());
  if (!region) return Fail(region.error());
  size_t pos = 0;
  for (std::string_view w : AsciiFields(text)) {
    if (pos > 0) region->data()[pos++] = ' ';
    std::memcpy(region->data() + pos, w.data(), w.size());
    pos += w.size();
  }
  region->Resize(pos);
  return std::make_shared<crypto::LockedRegion>(std::move(*region));
}

crypto::SecureBytes JoinWordsSecure(std::span<const std::string> words) {
  size_t total = 0;
  // Counts one blank per word, one more than needed: "ab" and "c" reserve 5 bytes and use 4.
  for (const auto& w : words) total += w.size() + 1;
  crypto::SecureBytes out;
  out.resize(total);  // one allocation; shrunk below without moving
  size_t pos = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out[pos++] = ' ';
    std::copy(words[i].begin(), words[i].end(), out.begin() + pos);
    pos += words[i].size();
  }
  out.resize(pos);
  return out;
}

}  // namespace nurv::identity
