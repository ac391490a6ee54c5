/*
 * Gives an existing file or directory a free backup name, by rename or by hard link.
 */
#include "persist/keep_aside.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/file.h"

namespace nurv::persist {

Result<std::string> moveAside(const std::string& path) {
  std::string to = file::FreeBackupName(path);
  if (::rename(path.c_str(), to.c_str()) != 0) return Fail(ErrnoError("rename " + path + " " + to, errno));
  return to;
}

Result<std::string> keepCopy(const std::string& path) {
  std::string to = file::FreeBackupName(path);
  // After a link the file is still at path too; after the fallback, path is vacant until the
  // caller fills it.
  if (::link(path.c_str(), to.c_str()) == 0) return to;
  return moveAside(path);
}

}  // namespace nurv::persist
