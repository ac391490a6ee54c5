/*
 * Cuts a command line into words in two passes. ProcessInput first runs NormaliseLine, then gives
 * its result to ParseArgs, which can therefore split at blanks and tabs alone; a line feed
 * reaching it directly would become part of a word.
 */
#include "shell/wuzo/dispatch.h"

namespace nurv::shell::wuzo {
namespace {

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string NormaliseLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && Space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !Space(line[i])) ++i;
    if (i > start) {
      if (!out.empty()) out.push_back(' ');
      out.append(line.substr(start, i - start));
    }
  }
  return out;
}

std::vector<std::string> ParseArgs(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  char quote = 0;
  for (char c : line) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word.push_back(c);
      }
    } else if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has no defined content, so it is emptied before the next word.
      word.clear();
    } else if (c == '"' || c == '\'') {
      // A quote does not end the word: a"b c"d gives the single word ab cd.
      quote = c;
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace nurv::shell::wuzo
