// A scratch directory for one test, removed with everything in it afterwards, and capture of the log
// lines and standard-output notices written meanwhile.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "base/file.h"
#include "base/log.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"

namespace nurv::persist::testing {

using TempDir = nurv::testutil::TempDir;

// Log lines and notices, for as long as it lives.
using Capture = nurv::testutil::LogCapture;

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Every regular file under dir with its contents, for checking that nothing was written.
inline std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().string()] = file::Read(e.path().string()).value_or("<unreadable>");
  }
  return out;
}

}  // namespace nurv::persist::testing
