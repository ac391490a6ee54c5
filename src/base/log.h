// The operator's two output channels: log lines on standard error, each prefixed with the local
// "YYYY/MM/DD HH:MM:SS " and ended with a line feed, and unprefixed notices on standard output.
#pragma once

#include <fmt/format.h>
#include <fmt/printf.h>

#include <functional>
#include <string>
#include <string_view>

namespace nurv::log {

// Writes one log line (a line feed is added unless the message already ends with one).
void Line(std::string_view message);

// printf-style log line: log::Printf("✅ Server %07d", index).
template <typename... Args>
void Printf(std::string_view format, const Args&... args) {
  Line(fmt::sprintf(format, args...));
}

// Writes the log line, then ends the process with status 1.
[[noreturn]] void Fatal(std::string_view message);
template <typename... Args>
[[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
  Fatal(fmt::sprintf(format, args...));
}

// Writes text to standard output as it stands (no prefix, no line feed added) and flushes.
void Notice(std::string_view text);
template <typename... Args>
void Noticef(std::string_view format, const Args&... args) {
  Notice(fmt::sprintf(format, args...));
}

// The prefix for the current local time, "2025/01/31 14:05:09 ".
std::string TimestampPrefix();

// Tests can capture log lines and notices: the sink receives the whole line, prefix and line feed
// included. Passing nullptr restores standard error / standard output.
using Sink = std::function<void(std::string_view)>;
void SetLineSink(Sink sink);
void SetNoticeSink(Sink sink);

}  // namespace nurv::log
