// A scratch directory removed with its contents when the test ends, and a log capture.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"

namespace nurv::config::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nurv-config-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Restore access first so that a test which tightened a directory can still be cleaned up.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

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
