#include "server/shells.h"

#include <cstdint>

#include "shell/bash/bash_shell.h"

namespace nurv::server {
namespace {

class EchoShell : public shell::Shell {
 public:
  int Run(shell::ShellContext& ctx) override {
    uint8_t buf[4096];
    for (;;) {
      auto n = ctx.stream.Read(buf);
      if (!n) break;
      if (*n == 0) continue;
      if (!ctx.stream.Write(std::span<const uint8_t>(buf, *n))) break;
    }
    return 0;
  }
};

}  // namespace

void RegisterShells(shell::ShellRegistry& registry) {
  registry.Register("bash", [] { return std::make_unique<shell::bash::BashShell>(); });
  registry.SetFallback([] { return std::make_unique<EchoShell>(); });
}

}  // namespace nurv::server
