// Help and usage texts of a command.
#pragma once

#include <string>

#include "kestrom-lr/cli/command.h"

namespace kestrom::lr::cli {

// The "Usage:" block onward: usage lines, subcommands (alphabetical), flags (alphabetical,
// hidden ones left out) and, for groups, the pointer to per-command help. Ends with a line
// break.
std::string UsageText(const Command& command);

// The long text (or the short one when there is no long text), an empty line, then the usage.
std::string HelpText(const Command& command);

// The flag table of the Flags: block, one line per visible flag, each ending with a line break.
std::string FlagUsages(const Command& command);

}  // namespace kestrom::lr::cli
