// A program the embedded shell starts for a command: what exec::Child gets (path absolute; argv[0]
// included; the session's environment, directory and account), from the command's words and the
// session's state. Its standard streams are chosen by the run that starts it.
#pragma once

#include "shell/exec/child.h"

namespace nurv::shell::wuzo {

using Program = exec::ChildSpec;

}  // namespace nurv::shell::wuzo
