// Shell completion: the scripts, and the candidates they ask the program for.
//
// Every script calls `<program> __complete <words before the cursor...> <word at the cursor>`
// and offers the lines it prints. Each line is a candidate, optionally followed by a tab and a
// description. No line at all lets the shell fall back to file names (flag values).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kestrom-lr/cli/command.h"

namespace kestrom::lr::cli {

struct Candidate {
  std::string value;
  std::string description;
};

// Candidates for `current`, given the words typed before it (program name excluded):
// subcommand names on a group, flag names on a leaf or after "-", the values a flag allows for
// its value ("--to " or "--to=..."), nothing for the value of a flag that takes any value.
std::vector<Candidate> Complete(const Command& root, const std::vector<std::string>& words,
                                std::string_view current);

std::string BashCompletionScript(std::string_view program);
std::string ZshCompletionScript(std::string_view program);
std::string FishCompletionScript(std::string_view program);
std::string PowerShellCompletionScript(std::string_view program);

}  // namespace kestrom::lr::cli
