#include "base/passwd.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace nurv::passwd {

std::optional<std::string> HomeDir(const std::string& user) {
  if (user.empty()) return std::nullopt;
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      // Entries with long fields (or many group members behind NSS modules) need a bigger buffer.
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == EINTR) continue;
    if (rc != 0 || found == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') return std::nullopt;
    return std::string(pw.pw_dir);
  }
}

}  // namespace nurv::passwd
