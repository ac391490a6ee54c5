// The shells this server offers, by the name a knock gives.
#pragma once

#include "shell/shell.h"

namespace nurv::server {

// Registers "bash"; every other name gets the embedded shell.
void RegisterShells(shell::ShellRegistry& registry);

}  // namespace nurv::server
