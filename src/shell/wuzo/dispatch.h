// Splitting a command line into words, and what the dispatcher must know about how a command ended.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nurv::shell::wuzo {

// The words of the line joined by single blanks (runs of white space anywhere, quotes included, collapse).
std::string NormaliseLine(std::string_view line);

// Words split at blanks and tabs outside quotes. A single or double quote opens a quote of its kind,
// which the same kind closes; quotes are not kept; the other kind inside a quote is an ordinary
// character; an unclosed quote runs to the end. Backslashes have no meaning. Empty words are dropped.
std::vector<std::string> ParseArgs(std::string_view line);

// How an external command ended, so that the dispatcher knows whether a prompt has been drawn.
enum class Outcome {
  kRan,      // it ran (or failed after it started); the dispatcher draws the closing prompt
  kRefused,  // refused with a message through the output routine, which drew the prompt
  kFailed,   // could not be started; the error is shown through the output routine
};

}  // namespace nurv::shell::wuzo
