/*
 * Delivers log lines and notices to a replaceable sink or else directly to the standard
 * descriptors, holding one non-recursive mutex throughout, so a sink must not log or replace sinks
 * itself.
 */
#include "base/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/duration.h"
#include "base/file.h"

namespace nurv::log {
namespace {

std::mutex g_mu;  // guards the sinks and keeps lines whole when tasks log at once
Sink g_line_sink;
Sink g_notice_sink;

}  // namespace

std::string TimestampPrefix() { return FormatLocalTime(std::time(nullptr), "%Y/%m/%d %H:%M:%S "); }

void Line(std::string_view message) {
  std::string line = TimestampPrefix();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(g_mu);
  if (g_line_sink) {
    g_line_sink(line);
  } else {
    (void)file::WriteAll(STDERR_FILENO, line);
  }
}

void Fatal(std::string_view message) {
  Line(message);
  // _Exit skips the stdio flush and exit handlers, so buffered output would be lost.
  std::fflush(stdout);
  std::_Exit(1);
}

void Notice(std::string_view text) {
  std::lock_guard lock(g_mu);
  if (g_notice_sink) {
    g_notice_sink(text);
  } else {
    // The write below bypasses stdio; flushing first keeps earlier buffered output ahead of it.
    std::fflush(stdout);
    (void)file::WriteAll(STDOUT_FILENO, text);
  }
}

void SetLineSink(Sink sink) {
  std::lock_guard lock(g_mu);
  g_line_sink = std::move(sink);
}

void SetNoticeSink(Sink sink) {
  std::lock_guard lock(g_mu);
  g_notice_sink = std::move(sink);
}

}  // namespace nurv::log
