#include "identity/words.h"

namespace nurv::identity {
namespace {
bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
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

crypto::SecureBytes JoinWordsSecure(std::span<const std::string> words) {
  size_t total = 0;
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
