// Keeping a file or directory that is about to be replaced, under a dated name beside it
// (file::FreeBackupName: "<path>.YYYYMMDD-HHMMSS.backup", "-2", "-3", ... when taken).
#pragma once

#include <string>

#include "base/error.h"

namespace nurv::persist {

// Renames path to a free backup name and returns the new name.
Result<std::string> moveAside(const std::string& path);

// Makes a hard link of the file at path under a free backup name, so that the old file survives
// when a new one is renamed over path; where links are not possible the file is renamed instead.
Result<std::string> keepCopy(const std::string& path);

}  // namespace nurv::persist
