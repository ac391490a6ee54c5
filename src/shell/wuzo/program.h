// A program the embedded shell starts for a command: what exec::Child gets, from the command's words
// and the session's state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shell/exec/child.h"

namespace nurv::shell::wuzo {

struct Program {
  std::string path;               // absolute
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "NAME=value"
  std::string dir;                // working directory
  std::optional<exec::RunAs> run_as{};  // the session's account; none: the server's own
};

}  // namespace nurv::shell::wuzo
