// The commands every tree offers: help, completion (bash, zsh, fish, powershell) and the hidden
// __complete that the completion scripts call back.
#pragma once

#include "kestrom-lr/cli/command.h"

namespace kestrom::lr::cli {

// Attaches help, completion and __complete to root (after its own subcommands).
void AddStandardCommands(Command& root);

}  // namespace kestrom::lr::cli
