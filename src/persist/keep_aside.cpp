#include "persist/keep_aside.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/duration.h"

namespace nurv::persist {
namespace {

bool taken(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::string freeBackupName(const std::string& path) {
  const std::string stamp = FormatLocalTime(std::time(nullptr), "%Y%m%d-%H%M%S");
  std::string name = fmt::format("{}.{}.backup", path, stamp);
  for (int n = 2; taken(name); ++n) name = fmt::format("{}.{}-{}.backup", path, stamp, n);
  return name;
}

Result<std::string> moveAside(const std::string& path) {
  std::string to = freeBackupName(path);
  if (::rename(path.c_str(), to.c_str()) != 0) return Fail(ErrnoError("rename " + path + " " + to, errno));
  return to;
}

Result<std::string> keepCopy(const std::string& path) {
  std::string to = freeBackupName(path);
  if (::link(path.c_str(), to.c_str()) == 0) return to;
  return moveAside(path);
}

void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace nurv::persist
