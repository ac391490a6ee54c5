#include "base/passwd.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace nurv::passwd {
namespace {

std::vector<char> EntryBuffer(int which) {
  long hint = ::sysconf(which);
  return std::vector<char>(hint > 0 ? static_cast<size_t>(hint) : 1024);
}

// Runs one reentrant lookup, growing the buffer while the entry does not fit. Returns the lookup's
// error number (0 with found == nullptr: no such entry).
template <typename Entry, typename Lookup>
int Retry(std::vector<char>& buf, Entry& entry, Entry*& found, Lookup lookup) {
  for (;;) {
    found = nullptr;
    int rc = lookup(&entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      // Entries with long fields (or many group members behind NSS modules) need a bigger buffer.
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == EINTR) continue;
    return rc;
  }
}

Result<Account> FromEntry(const struct passwd& pw) {
  Account a;
  a.name = pw.pw_name != nullptr ? pw.pw_name : "";
  a.uid = pw.pw_uid;
  a.gid = pw.pw_gid;
  a.home = pw.pw_dir != nullptr ? pw.pw_dir : "";
  a.shell = pw.pw_shell != nullptr && pw.pw_shell[0] != '\0' ? pw.pw_shell : "/bin/sh";
  int count = 32;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  for (int tries = 0; tries < 8; ++tries) {
    int n = count;
    if (::getgrouplist(a.name.c_str(), a.gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<size_t>(n));
      break;
    }
    // Too small: n now holds the number needed.
    count = std::max(n, count * 2);
    groups.assign(static_cast<size_t>(count), 0);
  }
  if (std::find(groups.begin(), groups.end(), a.gid) == groups.end()) groups.insert(groups.begin(), a.gid);
  a.groups = std::move(groups);
  return a;
}

}  // namespace

std::optional<std::string> HomeDir(const std::string& user) {
  if (user.empty()) return std::nullopt;
  std::vector<char> buf = EntryBuffer(_SC_GETPW_R_SIZE_MAX);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc = Retry(buf, pw, found, [&](struct passwd* e, char* b, size_t n, struct passwd** f) {
    return ::getpwnam_r(user.c_str(), e, b, n, f);
  });
  if (rc != 0 || found == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') return std::nullopt;
  return std::string(pw.pw_dir);
}

Result<Account> LookupAccount(const std::string& name) {
  if (name.empty()) return Fail(Error("no account named \"\"", ErrorKind::kNotFound));
  std::vector<char> buf = EntryBuffer(_SC_GETPW_R_SIZE_MAX);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc = Retry(buf, pw, found, [&](struct passwd* e, char* b, size_t n, struct passwd** f) {
    return ::getpwnam_r(name.c_str(), e, b, n, f);
  });
  // Several NSS back ends report a missing entry with ENOENT or ESRCH rather than 0.
  if (found == nullptr && (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM))
    return Fail(Error("no account named \"" + name + "\"", ErrorKind::kNotFound));
  if (rc != 0) return Fail(ErrnoError("look up account \"" + name + "\"", rc));
  return FromEntry(pw);
}

Result<Account> LookupAccount(uid_t uid) {
  std::vector<char> buf = EntryBuffer(_SC_GETPW_R_SIZE_MAX);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc = Retry(buf, pw, found, [&](struct passwd* e, char* b, size_t n, struct passwd** f) {
    return ::getpwuid_r(uid, e, b, n, f);
  });
  const std::string what = "uid " + std::to_string(uid);
  if (found == nullptr && (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM))
    return Fail(Error("no account with " + what, ErrorKind::kNotFound));
  if (rc != 0) return Fail(ErrnoError("look up account of " + what, rc));
  return FromEntry(pw);
}

std::optional<gid_t> GroupId(const std::string& name) {
  std::vector<char> buf = EntryBuffer(_SC_GETGR_R_SIZE_MAX);
  struct group gr {};
  struct group* found = nullptr;
  int rc = Retry(buf, gr, found, [&](struct group* e, char* b, size_t n, struct group** f) {
    return ::getgrnam_r(name.c_str(), e, b, n, f);
  });
  if (rc != 0 || found == nullptr) return std::nullopt;
  return gr.gr_gid;
}

}  // namespace nurv::passwd
