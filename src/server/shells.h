// The shells this server offers, by the name a knock gives.
#pragma once

#include "shell/shell.h"

namespace nurv::server {

// Registers "bash"; every other name gets the stand-in for the embedded shell, which echoes the stream
// back so that the channel can be used end to end until the embedded shell is part of the build.
void RegisterShells(shell::ShellRegistry& registry);

}  // namespace nurv::server
