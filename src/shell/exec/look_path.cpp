#include "shell/exec/look_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace nurv::shell::exec {
namespace {

bool Executable(const std::string& path, struct stat* out = nullptr) {
  struct stat st {};
  // The effective ids decide, as for the exec itself (a task may work with an account's rights).
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0)
    return false;
  if (out != nullptr) *out = st;
  return true;
}

// path against dir when relative, with "." and empty elements dropped and ".." taking one off.
std::string Against(std::string_view dir, std::string_view path) {
  std::string whole = !path.empty() && path.front() == '/' ? std::string(path) : std::string(dir) + "/" + std::string(path);
  std::vector<std::string_view> parts;
  std::string_view rest = whole;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto p : parts) out.append("/").append(p);
  return out.empty() ? "/" : out;
}

Result<std::string> NotFound(std::string_view word) {
  return Fail("exec: \"" + std::string(word) + "\": executable file not found in $PATH", ErrorKind::kNotFound);
}

// The first executable word in search_path; relative and empty elements count only with a session dir.
Result<std::string> Search(std::string_view word, std::string_view search_path, bool relative_elements,
                           std::string_view dir) {
  size_t start = 0;
  for (;;) {
    size_t colon = search_path.find(':', start);
    std::string_view element = search_path.substr(start, colon == std::string_view::npos ? colon : colon - start);
    const bool absolute = !element.empty() && element.front() == '/';
    if (relative_elements) {
      std::string candidate = Against(element.empty() ? dir : Against(dir, element), word);
      if (Executable(candidate)) return candidate;
    } else if (absolute) {
      std::string candidate = std::string(element) + "/" + std::string(word);
      if (Executable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return NotFound(word);
    start = colon + 1;
  }
}

}  // namespace

Result<std::string> LookPath(std::string_view word, SearchRule rule, std::string_view search_path,
                             std::string_view dir) {
  if (word.empty()) return NotFound(word);
  const bool has_slash = word.find('/') != std::string_view::npos;
  switch (rule) {
    case SearchRule::kHelperProgram:
      if (has_slash) return std::string(word);
      return Search(word, search_path, false, {});
    case SearchRule::kSessionCommand:
      if (has_slash) return Against(dir, word);
      return Search(word, search_path, true, dir);
    case SearchRule::kTrusted:
      break;
  }
  if (!has_slash) return Search(word, search_path, false, {});
  const std::string named = Against(dir, word);
  const std::string base = named.substr(named.rfind('/') + 1);
  auto trusted = Search(base, search_path, false, {});
  struct stat a {}, b {};
  if (!trusted || !Executable(named, &a) || !Executable(*trusted, &b) || a.st_dev != b.st_dev ||
      a.st_ino != b.st_ino)
    return Fail("\"" + std::string(word) + "\": not the allowed program", ErrorKind::kDenied);
  return *trusted;
}

}  // namespace nurv::shell::exec
