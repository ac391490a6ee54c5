/*
 * Fills the caller's registry with capture-free factories, each call to one building a new shell
 * its caller owns.
 */
#include "server/shells.h"

#include "shell/bash/bash_shell.h"
#include "shell/wuzo/wuzo_shell.h"

namespace nurv::server {

void RegisterShells(shell::ShellRegistry& registry) {
  registry.Register("bash", [] { return std::make_unique<shell::bash::BashShell>(); });
  registry.SetFallback([] { return std::make_unique<shell::wuzo::WuzoShell>(); });
}

}  // namespace nurv::server
