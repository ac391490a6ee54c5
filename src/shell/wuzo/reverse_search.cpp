#include "shell/wuzo/reverse_search.h"

#include "base/text.h"

#include <algorithm>
#include <unordered_set>

namespace nurv::shell::wuzo {
namespace {

char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerChar(c);
  return out;
}

// Whether haystack holds needle (already lowered), without regard to ASCII case.
bool ContainsLowered(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > haystack.size()) return false;
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    size_t j = 0;
    while (j < needle.size() && LowerChar(haystack[i + j]) == needle[j]) ++j;
    if (j == needle.size()) return true;
  }
  return false;
}

}  // namespace

void ReverseSearch::Start() {
  active_ = true;
  query_.clear();
  results_.clear();
  index_ = -1;
}

void ReverseSearch::Stop() {
  active_ = false;
  query_.clear();
  results_.clear();
  index_ = -1;
}

std::string ReverseSearch::Selected() const {
  if (index_ < 0 || static_cast<size_t>(index_) >= results_.size()) return {};
  return results_[static_cast<size_t>(index_)];
}

std::string ReverseSearch::Prompt() const {
  if (query_.empty()) return "(reverse-i-search)`': ";
  if (results_.empty()) return "(failed reverse-i-search)`" + query_ + "': ";
  return "(reverse-i-search)`" + query_ + "': ";
}

// A new query shows its newest match: the selection never carries over from the previous query.
void ReverseSearch::Search(const std::vector<std::string>& history) {
  results_.clear();
  index_ = -1;
  std::string needle = Lower(TrimAsciiSpace(query_));
  if (!query_.empty()) {
    std::unordered_set<std::string_view> seen;
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
      std::string_view entry = TrimAsciiSpace(*it);
      if (entry.empty() || seen.contains(entry)) continue;
      if (!ContainsLowered(entry, needle)) continue;
      seen.insert(entry);
      results_.emplace_back(entry);
    }
    if (!results_.empty()) index_ = 0;
  }
}

void ReverseSearch::Narrow() {
  const std::string needle = Lower(TrimAsciiSpace(query_));
  std::erase_if(results_, [&](const std::string& r) { return !ContainsLowered(r, needle); });
  index_ = results_.empty() ? -1 : 0;
}

ReverseSearch::Action ReverseSearch::OnByte(unsigned char b, const std::vector<std::string>& history) {
  if (b >= 0x20 && b <= 0x7E) {
    if (query_.size() >= kMaxQuery) return Action::kIgnore;
    const bool had_query = !query_.empty();
    query_.push_back(static_cast<char>(b));
    if (had_query)
      Narrow();
    else
      Search(history);
    return Action::kRedraw;
  }
  switch (b) {
    case 0x08:
    case 0x7F:
      if (query_.empty()) {
        Stop();
        return Action::kLeave;
      }
      query_.pop_back();
      Search(history);
      return Action::kRedraw;
    case 0x0A:
    case 0x0D:
      active_ = false;
      return Action::kAccept;
    case 0x07:
      Stop();
      return Action::kCancel;
    case 0x03:
      Stop();
      return Action::kInterrupt;
    case 0x12:  // Ctrl+R: the next older match, staying at the oldest
      if (results_.empty() || index_ + 1 >= static_cast<int>(results_.size())) return Action::kIgnore;
      ++index_;
      return Action::kRedraw;
    default:
      return Action::kIgnore;
  }
}

ReverseSearch::Action ReverseSearch::Arrow(char letter) {
  if (results_.empty()) return Action::kIgnore;
  int n = static_cast<int>(results_.size());
  // Adding n keeps the remainder from going negative: with 3 matches, Up at index 0 gives (0 - 1 +
  // 3) % 3 = 2, the oldest.
  if (letter == 'A')
    index_ = (index_ - 1 + n) % n;
  else if (letter == 'B')
    index_ = (index_ + 1) % n;
  else
    return Action::kIgnore;
  return Action::kRedraw;
}

}  // namespace nurv::shell::wuzo
