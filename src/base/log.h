// The operator's two output channels: log lines on standard error, each prefixed with the local
// "YYYY/MM/DD HH:MM:SS " and ended with a line feed, and unprefixed notices on standard output.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/format.h"

namespace nurv::log {

// Writes one log line (a line feed is added unless the message already ends with one).
void Line(std::string_view message);

// printf-style log line: log::Printf("✅ Server %07d", index). The format is checked at compile time
// (base/format.h).
template <typename... Args>
void Printf(PrintfFormat<std::type_identity_t<Args>...> format, const Args&... args) {
  Line(Sprintf<Args...>(format, args...));
}

// Writes the log line, then ends the process with status 1.
[[noreturn]] void Fatal(std::string_view message);
template <typename... Args>
[[noreturn]] void Fatalf(PrintfFormat<std::type_identity_t<Args>...> format, const Args&... args) {
  Fatal(Sprintf<Args...>(format, args...));
}

// Writes text to standard output as it stands (no prefix, no line feed added) and flushes.
void Notice(std::string_view text);
template <typename... Args>
void Noticef(PrintfFormat<std::type_identity_t<Args>...> format, const Args&... args) {
  Notice(Sprintf<Args...>(format, args...));
}

// The prefix for the current local time, "2025/01/31 14:05:09 ".
std::string TimestampPrefix();

// Tests can capture log lines and notices: the sink receives the whole line, prefix and line feed
// included. Passing nullptr restores standard error / standard output.
using Sink = std::function<void(std::string_view)>;
void SetLineSink(Sink sink);
void SetNoticeSink(Sink sink);

}  // namespace nurv::log
