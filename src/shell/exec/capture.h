// Short helper programs whose output a shell needs (getent, git): started without a shell in a session
// of their own, with every signal reset, standard input and error on /dev/null, and ended after a time
// limit so a program that hangs (a repository on a stalled file system) cannot hold the caller.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "shell/exec/child.h"

namespace nurv::shell::exec {

struct CaptureOptions {
  // argv[0] is looked up in the PATH of env when it holds no "/" (the process's PATH when env is
  // empty), by the helper-program rule of look_path.h.
  std::vector<std::string> argv{};
  std::string dir{};               // working directory; empty: the caller's
  std::vector<std::string> env{};  // "NAME=value" entries; empty: the process environment
  std::chrono::milliseconds timeout{1000};
  size_t max_output = 1 << 20;  // bytes kept; the rest is read and dropped
  std::optional<RunAs> run_as{};  // the account the helper runs as; none: the server's own
};

// Runs the program and returns its standard output when it exits with status 0. A program still
// running at the time limit is killed with its whole group and the call fails with kTimeout.
Result<std::string> RunCapture(const CaptureOptions& options);

}  // namespace nurv::shell::exec
