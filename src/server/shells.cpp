#include "server/shells.h"

#include "shell/bash/bash_shell.h"
#include "shell/wuzo/wuzo_shell.h"

namespace nurv::server {

void RegisterShells(shell::ShellRegistry& registry, std::shared_ptr<const config::Catalogues> texts) {
  registry.Register("bash", [texts] {
    shell::bash::BashShellOptions options;
    options.banner = [texts](std::string_view mode) { return config::banner::BashBanner(texts->banners, mode); };
    return std::make_unique<shell::bash::BashShell>(std::move(options));
  });
  registry.SetFallback([texts] { return std::make_unique<shell::wuzo::WuzoShell>(texts); });
}

}  // namespace nurv::server
