// Command-line parsing and dispatch.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "common/error.h"
#include "kestrom-lr/cli/command.h"
#include "kestrom-lr/cli/flag_values.h"

namespace kestrom::lr::cli {

// Fills values with the defaults of command's flags, then parses args as command's flags:
// --name=value, --name value, bare boolean (and bare-value) flags, -h style shorthands, "--"
// ending the flags. Everything else is collected, in order, as positional arguments.
Result<void> ParseFlags(const Command& command, const std::vector<std::string>& args,
                        FlagValues& values);

// Runs one command line (args without the program name) on the tree of root: locates the
// command, parses its flags, handles --help and --version, checks positional arguments and
// required flags, then runs the command's action. Help and version go to out.
//
// On failure writes "Error: <text>" and the failing command's usage text and an empty line to
// err (for an unknown command: "Run '<path> --help' for usage." instead of the usage) and
// returns the error, which the caller reports once more.
//
// The standard help, completion and hidden __complete commands are attached to root first when
// it has none yet.
Result<void> Execute(Command& root, const std::vector<std::string>& args, std::ostream& out,
                     std::ostream& err);

}  // namespace kestrom::lr::cli
