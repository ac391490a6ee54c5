// Keeping a file or directory that is about to be replaced, under a dated name beside it.
#pragma once

#include <string>

#include "base/error.h"

namespace nurv::persist {

// A name "<path>.YYYYMMDD-HHMMSS.backup" (local time; "-2", "-3", ... before ".backup" when taken)
// that nothing exists at yet.
std::string freeBackupName(const std::string& path);

// Renames path to freeBackupName(path) and returns the new name.
Result<std::string> moveAside(const std::string& path);

// Makes a hard link of the file at path under freeBackupName(path), so that the old file survives
// when a new one is renamed over path; where links are not possible the file is renamed instead.
Result<std::string> keepCopy(const std::string& path);

// Flushes a directory's entries (after renames) to disk; failures are ignored.
void syncDir(const std::string& dir);

}  // namespace nurv::persist
