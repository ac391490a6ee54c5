// The shells this server offers, by the name a knock gives.
#pragma once

#include <memory>

#include "config/catalogues.h"
#include "shell/shell.h"

namespace nurv::server {

// Registers "bash"; every other name gets the embedded shell. Both show texts from texts.
void RegisterShells(shell::ShellRegistry& registry, std::shared_ptr<const config::Catalogues> texts);

}  // namespace nurv::server
