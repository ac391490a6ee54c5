// Captures the log lines and notices written while it lives (base/log.h), from any task. Lines are
// kept as written, timestamp prefix and line feed included (Text), and one by one without them (Lines,
// Has, Count, AnyContains), the prefix removed by its own width (log::TimestampPrefix).
//
// One capture at a time: the log has one line sink and one notice sink, and the destructor puts
// standard error and standard output back.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace nurv::testutil {

class LogCapture {
 public:
  LogCapture() : prefix_bytes_(log::TimestampPrefix().size()) {
    log::SetLineSink([this](std::string_view line) { AddLine(line); });
    log::SetNoticeSink([this](std::string_view text) {
      std::lock_guard lock(mu_);
      notices_.append(text);
    });
  }
  ~LogCapture() {
    log::SetLineSink(nullptr);
    log::SetNoticeSink(nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line as written, one after the other.
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Every notice as written.
  std::string Notices() const {
    std::lock_guard lock(mu_);
    return notices_;
  }
  // Each line without its timestamp prefix and line feed.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(std::string_view line) const { return Count(line) != 0; }
  size_t Count(std::string_view line) const {
    std::lock_guard lock(mu_);
    return std::count(lines_.begin(), lines_.end(), line);
  }
  // Whether some line (without its prefix) contains text.
  bool AnyContains(std::string_view text) const {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  // Waits until the text written so far (prefixes and line feeds included) contains needle.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return written_.wait_for(lock, timeout, [&] { return text_.find(needle) != std::string::npos; });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    text_.clear();
    lines_.clear();
    notices_.clear();
  }

 private:
  void AddLine(std::string_view line) {
    std::string bare(line.substr(std::min(prefix_bytes_, line.size())));
    if (!bare.empty() && bare.back() == '\n') bare.pop_back();
    std::lock_guard lock(mu_);
    text_.append(line);
    lines_.push_back(std::move(bare));
    written_.notify_all();
  }

  const size_t prefix_bytes_;
  mutable std::mutex mu_;
  mutable std::condition_variable written_;
  std::string text_;
  std::vector<std::string> lines_;
  std::string notices_;
};

}  // namespace nurv::testutil
