#include "shell/wuzo/session_state.h"

#include <fcntl.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "shell/exec/look_path.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace nurv::shell::wuzo {

// Works on the text alone: "/a/../b//./c" gives "/b/c". A ".." at the root is dropped, and an
// empty result becomes "/".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

SessionState SessionState::FromProcess() {
  std::string cwd;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) != nullptr) cwd = buf;
  Env env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  SessionState s(std::move(cwd), std::move(env));
  if (s.cwd_.empty()) s.cwd_ = s.Home();
  s.env_["PWD"] = s.cwd_;
  return s;
}

std::string SessionState::Resolve(std::string_view path) const {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  return CleanPath(cwd_ + "/" + std::string(path));
}

Status SessionState::ChangeDir(std::string_view target) {
  const std::string name(target);
  if (target.empty()) return Fail(ErrnoError("chdir " + name, ENOENT));
  std::string abs = Resolve(target);
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) return Fail(ErrnoError("chdir " + name, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(ErrnoError("chdir " + name, ENOTDIR));
  // Checked with the effective (and file-system) ids, so that a session working with its account's
  // rights cannot enter a directory the account may not search.
  if (::faccessat(AT_FDCWD, abs.c_str(), X_OK, AT_EACCESS) != 0) return Fail(ErrnoError("chdir " + name, errno));
  // PWD and OLDPWD follow, as in any shell: programs and "$PWD" see the directory they run in.
  env_["OLDPWD"] = cwd_;
  cwd_ = std::move(abs);
  env_["PWD"] = cwd_;
  return Ok();
}

std::optional<std::string> SessionState::Get(std::string_view name) const {
  auto it = env_.find(name);
  if (it == env_.end()) return std::nullopt;
  return it->second;
}

void SessionState::Unset(std::string_view name) {
  auto it = env_.find(name);
  if (it != env_.end()) env_.erase(it);
}

std::vector<std::string> SessionState::ChildEnv() const {
  std::vector<std::string> out;
  out.reserve(env_.size());
  for (const auto& [k, v] : env_) out.push_back(k + "=" + v);
  return out;
}

std::string SessionState::Home() const {
  if (auto h = Get("HOME"); h && !h->empty()) return *h;
  if (auto u = Get("USER"); u && !u->empty()) return "/home/" + *u;
  return "/tmp";
}

Result<std::string> SessionState::LookPath(std::string_view word) const {
  return exec::LookPath(word, exec::SearchRule::kSessionCommand, Get("PATH").value_or(""), cwd_);
}

std::string SessionState::ChildDir() const {
  struct stat st {};
  if (::stat(cwd_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return cwd_;
  return Home();
}

}  // namespace nurv::shell::wuzo
