/*
 * Classifies network errors by kind first and then by message text, so that errors carrying only
 * text are still recognised.
 */
#include "net/error_rules.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string>
#include <string_view>

namespace nurv::net {
namespace {

// The needles must be in lower case, because only the message is converted. The unsigned char
// parameter keeps tolower defined for bytes above 127.
bool LowerTextContainsAny(const Error& err, std::initializer_list<std::string_view> needles) {
  std::string text = err.Message();
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::ranges::any_of(needles, [&](std::string_view n) { return text.find(n) != std::string::npos; });
}

}  // namespace

bool IsTimeoutError(const Error* err) {
  if (!err) return false;
  if (err->Is(ErrorKind::kTimeout)) return true;
  return LowerTextContainsAny(*err,
                              {"i/o timeout", "deadline", "timeout", "timed out", "connection refused"});
}

// "connection timed out" is false here but true for IsTimeoutError.
bool IsDeadlineError(const Error& err) {
  if (err.Is(ErrorKind::kTimeout)) return true;
  return LowerTextContainsAny(err, {"i/o timeout", "deadline", "timeout"});
}

// Unlike the timeout rules, this text match is case-sensitive.
bool IsClosedError(const Error& err) {
  return err.Is(ErrorKind::kClosed) ||
         err.Message().find("use of closed network connection") != std::string::npos;
}

}  // namespace nurv::net
