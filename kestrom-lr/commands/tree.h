// The command tree of kestrom-lr: every command, its help texts, flags and handler.
#pragma once

#include <memory>

#include "kestrom-lr/cli/command.h"
#include "kestrom-lr/run_context.h"

namespace kestrom::lr::commands {

// The root command `kestrom-lr` with all groups and leaves attached in their order, and the
// version text set so that --version works. Each handler runs with run.
std::unique_ptr<cli::Command> BuildCommandTree(const RunContext& run);

}  // namespace kestrom::lr::commands
