// One session's working directory and environment. Each session has its own: the server process's
// working directory and environment are never changed, so a cd or export in one session is invisible to
// every other session and to the server itself.
//
// Threads: the shell's task only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nurv::shell::wuzo {

class SessionState {
 public:
  using Env = std::map<std::string, std::string, std::less<>>;

  SessionState(std::string cwd, Env env) : cwd_(std::move(cwd)), env_(std::move(env)) {}
  // The server's working directory and environment as they are now, as a new session's start.
  static SessionState FromProcess();

  // The working directory, absolute, as the user named it (symbolic links not resolved).
  const std::string& Cwd() const { return cwd_; }
  // path made absolute against the working directory and cleaned lexically.
  std::string Resolve(std::string_view path) const;
  // Sets PWD to the new directory and OLDPWD to the one before. Errors: "chdir <path>: <system text>"
  // when target is not a searchable directory.
  Status ChangeDir(std::string_view target);

  std::optional<std::string> Get(std::string_view name) const;
  void Set(std::string name, std::string value) { env_[std::move(name)] = std::move(value); }
  void Unset(std::string_view name);
  const Env& Vars() const { return env_; }
  // "NAME=value" for every entry: what a program started by this session gets.
  std::vector<std::string> ChildEnv() const;

  // The table's HOME; else "/home/" + USER when USER is set; else "/tmp".
  std::string Home() const;
  // The program a command word names: a word with "/" resolved against the working directory, any
  // other looked up in the table's PATH. Errors: "exec: "<word>": executable file not found in $PATH".
  Result<std::string> LookPath(std::string_view word) const;
  // The directory children start in: the working directory, or the home directory when the working
  // directory has gone.
  std::string ChildDir() const;

 private:
  std::string cwd_;
  Env env_;
};

// Lexical cleaning of an absolute path: "." and empty elements dropped, ".." removes the one before.
std::string CleanPath(std::string_view path);

}  // namespace nurv::shell::wuzo
