// The command tree of kestrom-lr: every command, its help texts, flags and handler.
#pragma once

#include <memory>

#include "kestrom-lr/cli/command.h"

namespace kestrom::lr::commands {

// The root command `kestrom-lr` with all groups and leaves attached in their order, and the
// version text set so that --version works.
std::unique_ptr<cli::Command> BuildCommandTree();

}  // namespace kestrom::lr::commands
