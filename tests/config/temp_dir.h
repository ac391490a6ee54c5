// A scratch directory removed with its contents when the test ends, and a log capture.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "testutil/temp_dir.h"

namespace nurv::config::testing {

using TempDir = nurv::testutil::TempDir;

// Collects log lines (without their timestamp prefix) while alive.
class LogCapture {
 public:
  LogCapture() {
    log::SetLineSink([this](std::string_view line) {
      std::string s(line.substr(line.size() >= 20 ? 20 : 0));
      if (!s.empty() && s.back() == '\n') s.pop_back();
      lines_.push_back(std::move(s));
    });
  }
  ~LogCapture() { log::SetLineSink(nullptr); }
  const std::vector<std::string>& lines() const { return lines_; }
  bool Has(const std::string& line) const {
    for (const auto& l : lines_)
      if (l == line) return true;
    return false;
  }
  bool HasContaining(const std::string& part) const {
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  std::vector<std::string> lines_;
};

}  // namespace nurv::config::testing
